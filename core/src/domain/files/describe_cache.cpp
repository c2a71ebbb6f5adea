/*
 * Answers a repeated description from memory while the file's stamp still matches, and otherwise
 * runs the describer and keeps its result. The mutex covers the map and the use clock but is not
 * held while a file is hashed, so a slow file does not stall other callers; two callers that miss
 * together may both hash it.
 */
#include "domain/files/describe_cache.hpp"

#include <algorithm>
#include <chrono>

#include <sys/stat.h>

namespace pn::file_meta {

std::optional<DescribeCache::Stamp> DescribeCache::stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so the stamp is the target's. Anything but a regular file gets no
  // stamp, which sends describe past the cache to the describer for its answer.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{.dev = static_cast<std::uint64_t>(st.st_dev),
               .ino = static_cast<std::uint64_t>(st.st_ino),
               .size = static_cast<std::uint64_t>(st.st_size),
               .mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
               .ctime_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

Result<FileMeta> DescribeCache::describe(const std::filesystem::path& path, std::uint32_t block_size,
                                         crypto::RandomSource& random, EmptyFile empty) {
  // Done before the key is built, so 0 and 4194304 share one entry.
  if (block_size == 0) block_size = kDefaultBlockSize;
  const auto key = std::make_pair(path.string(), block_size);
  const auto before = stamp_of(path);
  if (before) {
    std::optional<FileMeta> known;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.stamp == *before) {
        it->second.used = ++clock_;
        known = it->second.meta;
      }
    }
    // An empty file remembered under Describe must still go to the describer when the caller says
    // Refuse.
    if (known && (known->size > 0 || empty == EmptyFile::Describe)) {
      auto id = crypto::random_array<16>(random);
      if (!id) return fail(ErrorKind::Internal, "csprng: {}", id.error());
      known->file_id = *id;
      return *known;
    }
  }
  auto meta = describer_(path, block_size, random, empty);
  if (!meta) return meta;
  // A file written while it was read is not remembered, nor one written in
  // the last seconds: file times move in coarse ticks, so a rewrite of the
  // same size within one tick would leave the stamp as it was.
  const auto after = stamp_of(path);
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  constexpr std::int64_t kSettledNs = 2'000'000'000;
  if (before && after && *before == *after && after->size == meta->size &&
      after->mtime_ns < now_ns - kSettledNs) {
    std::lock_guard lock(mu_);
    // Replacing the entry of the same key does not grow the map, so nothing is evicted; a new key
    // at capacity pushes out the entry used longest ago.
    if (entries_.size() >= capacity_ && !entries_.contains(key)) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      entries_.erase(oldest);
    }
    entries_[key] = Entry{.stamp = *after, .meta = *meta, .used = ++clock_};
  }
  return meta;
}

std::size_t DescribeCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace pn::file_meta
