#include "domain/files/file_meta.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "domain/crypto/merkle.hpp"
#include "domain/record/text.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::file_meta {
namespace fs = std::filesystem;

namespace {
// One read: whole blocks, about 4 MiB.
constexpr std::uint64_t kReadBytes = 4 << 20;
// Reads in flight at once in the pipeline: what a describe holds in memory.
constexpr std::size_t kSlots = 4;
// Below this a file is read and hashed on the caller's thread: starting the
// pipeline's threads costs more than it saves.
constexpr std::uint64_t kPipelineFrom = 3 * kReadBytes;


// Fills `out` from `offset`; a file that ended early has shrunk since it
// was measured, and its description would name bytes it no longer has.
Status read_exact(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Io, "read: {}", std::strerror(errno));
    }
    if (n == 0) return fail(ErrorKind::Io, "read: the file shrank while it was read");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Bytes of whole blocks per read.
std::uint64_t read_span(std::uint32_t block_size) { return std::max<std::uint64_t>(1, kReadBytes / block_size) * block_size; }

// Small files: one buffer, both hashes on this thread.
Status hash_in_line(int fd, std::uint64_t size, std::uint32_t block_size, crypto::Sha256& whole,
                    std::vector<Hash32>& blocks) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, read_span(block_size))));
  crypto::Sha256 block;
  for (std::uint64_t at = 0; at < size;) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
    const std::span<std::uint8_t> piece(buf.data(), len);
    if (auto r = read_exact(fd, at, piece); !r) return r;
    whole.update(piece);
    for (std::size_t off = 0; off < len; off += block_size) {
      block.update(piece.subspan(off, std::min<std::size_t>(block_size, len - off)));
      blocks.push_back(block.finish());
    }
    at += len;
  }
  return {};
}

// Large files: the whole-file hash is one serial pass, so it gets a thread of
// its own and sets the pace; reads run ahead of it by a few slots, and the
// block hashes (independent of each other) are spread over the other cores.
class DescribePipeline {
 public:
  DescribePipeline(int fd, std::uint64_t size, std::uint32_t block_size)
      : fd_(fd), size_(size), block_size_(block_size), span_(read_span(block_size)),
        reads_((size + span_ - 1) / span_), blocks_((size + block_size - 1) / block_size) {
    for (auto& s : slots_) s.buf.resize(static_cast<std::size_t>(span_));
  }

  Status run(crypto::Sha256& whole) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned block_workers = std::clamp(cores > 2 ? cores - 2 : 1u, 1u, static_cast<unsigned>(kSlots - 1));
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      name_current_thread("pn-file-hash");
      whole_pass(whole);
    });
    for (unsigned i = 0; i < block_workers; ++i)
      threads.emplace_back([&] {
        name_current_thread("pn-file-hash");
        block_pass();
      });
    read_pass();
    threads.clear();
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

  std::vector<Hash32> take_blocks() { return std::move(blocks_); }

 private:
  struct Slot {
    std::vector<std::uint8_t> buf;
    std::size_t len = 0;
    std::uint64_t seq = 0;
    bool filled = false;
    bool whole_done = false;
    bool blocks_done = false;
  };

  Slot& slot_of(std::uint64_t seq) { return slots_[seq % kSlots]; }

  void fail_with(PnError e) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(e);
    cv_.notify_all();
  }

  void read_pass() {
    for (std::uint64_t seq = 0; seq < reads_; ++seq) {
      Slot& s = slot_of(seq);
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return error_ || !s.filled; });
        if (error_) return;
      }
      // The slot is free: only this thread touches it until it is marked filled.
      const std::uint64_t at = seq * span_;
      s.len = static_cast<std::size_t>(std::min<std::uint64_t>(span_, size_ - at));
      if (auto r = read_exact(fd_, at, std::span(s.buf.data(), s.len)); !r) return fail_with(std::move(r.error()));
      std::lock_guard lock(mu_);
      s.seq = seq;
      s.whole_done = s.blocks_done = false;
      s.filled = true;
      cv_.notify_all();
    }
  }

  // Waits for read `seq`; false when the describe failed.
  bool wait_filled(std::uint64_t seq) {
    std::unique_lock lock(mu_);
    Slot& s = slot_of(seq);
    cv_.wait(lock, [&] { return error_ || (s.filled && s.seq == seq); });
    return !error_;
  }

  void release(Slot& s, bool Slot::*done) {
    std::lock_guard lock(mu_);
    s.*done = true;
    if (s.whole_done && s.blocks_done) s.filled = false;
    cv_.notify_all();
  }

  void whole_pass(crypto::Sha256& whole) {
    for (std::uint64_t seq = 0; seq < reads_; ++seq) {
      if (!wait_filled(seq)) return;
      Slot& s = slot_of(seq);
      whole.update(std::span<const std::uint8_t>(s.buf.data(), s.len));
      release(s, &Slot::whole_done);
    }
  }

  void block_pass() {
    crypto::Sha256 block;
    while (true) {
      std::uint64_t seq;
      {
        std::lock_guard lock(mu_);
        if (error_ || next_block_read_ == reads_) return;
        seq = next_block_read_++;
      }
      if (!wait_filled(seq)) return;
      Slot& s = slot_of(seq);
      const std::uint64_t first = seq * (span_ / block_size_);
      for (std::size_t off = 0, i = 0; off < s.len; off += block_size_, ++i) {
        block.update(std::span<const std::uint8_t>(s.buf.data() + off, std::min<std::size_t>(block_size_, s.len - off)));
        blocks_[static_cast<std::size_t>(first + i)] = block.finish();
      }
      release(s, &Slot::blocks_done);
    }
  }

  const int fd_;
  const std::uint64_t size_;
  const std::uint32_t block_size_;
  const std::uint64_t span_;
  const std::uint64_t reads_;
  std::vector<Hash32> blocks_;
  std::mutex mu_;
  std::condition_variable cv_;
  Slot slots_[kSlots];
  std::uint64_t next_block_read_ = 0;
  std::optional<PnError> error_;  // the first failure; every pass stops at it
};
}  // namespace

std::optional<std::string> file_name_of(const fs::path& path) {
  // The last component that is neither empty nor "."; ".." names no file.
  const std::string s = path.generic_string();
  std::string_view rest = s;
  std::string_view last;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == ".." || !record::valid_utf8(last)) return std::nullopt;
  return std::string(last);
}

Result<FileMeta> describe_file(const fs::path& path, std::uint32_t block_size, crypto::RandomSource& random,
                               EmptyFile empty) {
  if (block_size == 0) block_size = kDefaultBlockSize;
  FileMeta meta;
  auto name = file_name_of(path);
  if (!name) return fail(ErrorKind::InvalidArgument, "path has no file name");
  meta.file_name = std::move(*name);

  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return fail(ErrorKind::Io, "stat: {}", ec.message());
  if (fs::is_directory(status)) return fail(ErrorKind::InvalidArgument, "path is a directory");
  if (!fs::is_regular_file(status)) return fail(ErrorKind::InvalidArgument, "path is not a regular file");
  meta.size = fs::file_size(path, ec);
  if (ec) return fail(ErrorKind::Io, "stat: {}", ec.message());
  if (meta.size == 0 && empty == EmptyFile::Refuse) return fail(ErrorKind::InvalidArgument, "empty file");
  if (block_size > kMaxBlockSize)
    return fail(ErrorKind::InvalidArgument, "block size must be at most {} bytes", kMaxBlockSize);

  const platform::posix::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(ErrorKind::Io, "open: {}", std::strerror(errno));
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  crypto::Sha256 whole;
  if (meta.size < kPipelineFrom) {
    if (auto r = hash_in_line(file.get(), meta.size, block_size, whole, meta.block_hashes); !r)
      return std::unexpected(std::move(r.error()));
  } else {
    DescribePipeline pipeline(file.get(), meta.size, block_size);
    if (auto r = pipeline.run(whole); !r) return std::unexpected(std::move(r.error()));
    meta.block_hashes = pipeline.take_blocks();
  }
  // An empty file travels as one block of no bytes: a receiver sets up no
  // file without a block to commit.
  if (meta.block_hashes.empty()) meta.block_hashes.push_back(crypto::Sha256().finish());
  meta.sha256 = whole.finish();
  meta.merkle_root = crypto::merkle_root(meta.block_hashes);
  meta.block_size = block_size;
  auto id = crypto::random_array<16>(random);
  if (!id) return fail(ErrorKind::Internal, "csprng: {}", id.error());
  meta.file_id = *id;
  return meta;
}

}  // namespace pn::file_meta
