/*
 * Lets a clip's files be read while they are still arriving. create registers the files, progress
 * raises a file's watermark, and complete_file makes its whole length readable; read_at blocks
 * until its offset lies below the watermark, then reads from the staged path. fail makes reads end
 * with an error until restart clears it. All of them share streams_ under mutex_, and changes are
 * followed by a notify so that blocked readers look again.
 */
#include "services/clipboard/clip_streams.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "domain/clipboard_error.hpp"
#include "domain/crypto/encoding.hpp"
#include "services/clipboard/staging.hpp"

namespace pn::clipboard {

namespace {

using K = ClipboardError::Kind;

std::unexpected<PnError> clip_error(K kind, std::string text = {}) {
  return std::unexpected(PnError::from_clipboard(ClipboardError::of(kind, std::move(text))));
}

bool all_zero(const Hash32& h) {
  return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

void ClipStreams::create(const std::string& clip_id, const std::vector<FileMeta>& files,
                         const std::optional<std::vector<std::string>>& rel_paths) {
  // Names are matched to files by index, and readers later find a file by this name.
  const auto names = staging::flat_names(files, rel_paths);
  ClipStream s;
  for (std::size_t i = 0; i < files.size(); ++i)
    s.files.push_back(ClipStreamFile{names[i], encoding::to_hex(files[i].file_id), files[i].size, 0, false, {}});
  s.awaiting_first_bytes = std::any_of(files.begin(), files.end(), [](const FileMeta& f) { return all_zero(f.sha256); });
  {
    std::lock_guard lock(mutex_);
    // A higher generation means a newer stream. Creating an existing id again replaces its stream
    // and makes it the newest.
    s.generation = ++next_generation_;
    streams_[clip_id] = std::move(s);
    while (streams_.size() > kStreamSoftCap) {
      // Worked out anew on each turn: past the hard cap any other stream may go, but once back at
      // it only idle or failed ones.
      const bool all = streams_.size() > kStreamHardCap;
      auto busy = [](const ClipStream& st) {
        return std::any_of(st.files.begin(), st.files.end(), [](const ClipStreamFile& f) { return f.in_progress(); });
      };
      auto victim = streams_.end();
      for (auto it = streams_.begin(); it != streams_.end(); ++it) {
        if (it->first == clip_id) continue;
        const bool b = busy(it->second);
        if (!all && !it->second.error && b) continue;
        if (victim == streams_.end()) {
          victim = it;
          continue;
        }
        const bool vb = busy(victim->second);
        // An idle stream goes before a busy one, and among equals the lowest generation goes: idle
        // 7 is evicted before busy 3.
        if (b != vb ? !b : it->second.generation < victim->second.generation) victim = it;
      }
      // The streams left are busy, so the table stays above the soft cap for now.
      if (victim == streams_.end()) break;
      streams_.erase(victim);
    }
  }
  // Readers blocked on an evicted stream wake up and get NoStreamableClip.
  cv_.notify_all();
}

Result<std::vector<std::pair<std::string, std::uint64_t>>> ClipStreams::file_list(std::string_view clip_id) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(clip_id);
  // A failed stream is reported like an unknown one here, whereas read_at returns ClipGone with
  // the error text.
  if (it == streams_.end() || it->second.error) return clip_error(K::NoStreamableClip, std::string(clip_id));
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& f : it->second.files) out.emplace_back(f.name, f.size);
  return out;
}

Result<std::size_t> ClipStreams::read_at(StorageBackend& fs, std::string_view clip_id, std::string_view name,
                                         std::uint64_t offset, std::span<std::uint8_t> buffer) {
  std::unique_lock lock(mutex_);
  std::int64_t deadline = 0;
  {
    auto it = streams_.find(clip_id);
    std::int64_t limit = kReadStallMs;
    if (it != streams_.end() && it->second.awaiting_first_bytes) {
      auto f = std::find_if(it->second.files.begin(), it->second.files.end(),
                            [&](const ClipStreamFile& x) { return x.name == name; });
      // The longer wait applies only while this file has no bytes; an unknown name is left for the
      // loop to report.
      if (f != it->second.files.end() && f->received == 0 && !f->complete) limit = kReadFirstBytesMs;
    }
    // Set once per call, so progress that does not reach the offset does not extend the wait.
    deadline = clock_->monotonic_ms() + limit;
  }
  while (true) {
    // Looked up again on each turn, since waiting releases the lock and the stream may have been
    // replaced or erased.
    auto it = streams_.find(clip_id);
    if (it == streams_.end()) return clip_error(K::NoStreamableClip, std::string(clip_id));
    if (it->second.error) return clip_error(K::ClipGone, *it->second.error);
    auto f = std::find_if(it->second.files.begin(), it->second.files.end(),
                          [&](const ClipStreamFile& x) { return x.name == name; });
    if (f == it->second.files.end()) return clip_error(K::NoStreamableClip, fmt::format("{}/{}", clip_id, name));
    // Comes before the watermark test, so a read at the end returns 0 without waiting, as does any
    // read of an empty file.
    if (offset >= f->size) return std::size_t{0};
    if (offset < f->received && f->local_path) {
      const auto path = *f->local_path;
      // Short reads are normal: with size 1,000, watermark 600, offset 500 and a 256-byte buffer,
      // 100 bytes are read.
      const auto n = std::min<std::uint64_t>(std::min(f->size, f->received) - offset, buffer.size());
      // The disk read runs without the lock so that it does not hold up writers or other readers.
      // That is why the path was copied, and why everything is looked up again afterwards on
      // failure.
      lock.unlock();
      auto got = fs.read_at(path, offset, buffer.first(static_cast<std::size_t>(n)));
      if (got && *got > 0) return *got;
      if (got) return clip_error(K::Staging, fmt::format("read a staged clip file: 0 bytes at {} below the committed watermark", offset));
      // A missing file is recognised only by the system's ENOENT text, so the storage backend must
      // keep that text in its message.
      const bool not_found = got.error().message().find(std::strerror(ENOENT)) != std::string::npos;
      lock.lock();
      it = streams_.find(clip_id);
      if (it == streams_.end()) continue;
      f = std::find_if(it->second.files.begin(), it->second.files.end(),
                       [&](const ClipStreamFile& x) { return x.name == name; });
      if (f == it->second.files.end()) continue;
      // The file got a new path during the read, so the next turn tries that one at once.
      if (f->local_path != path) continue;
      if (!not_found)
        return clip_error(K::Staging, fmt::format("read a staged clip file: {}", got.error().message()));
      // A finished file that is gone from its path counts as not received, and the read waits for
      // it to be reported again.
      if (f->complete) {
        f->local_path.reset();
        f->received = 0;
        f->complete = false;
      }
      // Not complete: the receiver is moving the finished file to its staged
      // name, and its completion brings the new path.
    }
    const auto left = deadline - clock_->monotonic_ms();
    if (left <= 0) return clip_error(K::Stalled);
    ++waiting_;
    // Any stream's change wakes this wait, so waking proves nothing; the loop checks state and
    // deadline again.
    cv_.wait_for(lock, std::chrono::milliseconds(left));
    --waiting_;
  }
}

void ClipStreams::fail(std::string_view clip_id, const std::string& error) {
  {
    std::lock_guard lock(mutex_);
    // The files keep their paths and watermarks, but read_at tests the error first, so even bytes
    // already received are refused.
    if (auto it = streams_.find(clip_id); it != streams_.end()) it->second.error = error;
  }
  cv_.notify_all();
}

void ClipStreams::fail_all(const std::string& error) {
  {
    std::lock_guard lock(mutex_);
    for (auto& [_, s] : streams_) s.error = error;
  }
  cv_.notify_all();
}

// The caller must hold mutex_, and the pointer must not be used after it is released.
ClipStreamFile* ClipStreams::file_of(std::string_view file_id) {
  for (auto& [_, s] : streams_)
    for (auto& f : s.files)
      if (f.file_id == file_id) return &f;
  return nullptr;
}

void ClipStreams::progress(std::string_view file_id, const std::filesystem::path& path, std::uint64_t watermark) {
  {
    std::lock_guard lock(mutex_);
    for (auto& [_, s] : streams_) {
      auto f = std::find_if(s.files.begin(), s.files.end(), [&](const ClipStreamFile& x) { return x.file_id == file_id; });
      if (f == s.files.end()) continue;
      s.awaiting_first_bytes = false;
      // A late report must not put a partial path back over the finished one.
      if (!f->complete) {
        f->local_path = path;
        // Reports may come out of order: 600 followed by 400 stays at 600.
        f->received = std::max(f->received, watermark);
      }
      break;
    }
  }
  cv_.notify_all();
}

void ClipStreams::complete_file(std::string_view file_id, const std::filesystem::path& path) {
  {
    std::lock_guard lock(mutex_);
    if (auto* f = file_of(file_id)) {
      f->local_path = path;
      // Makes the whole file readable, whatever the last reported watermark was.
      f->received = f->size;
      f->complete = true;
    }
  }
  cv_.notify_all();
}

void ClipStreams::restart(std::string_view clip_id) {
  {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(clip_id);
    if (it == streams_.end()) return;
    auto& s = it->second;
    // Files are reset only when all were complete. Otherwise finished files and partial watermarks
    // stay readable, and just the error is cleared.
    if (std::all_of(s.files.begin(), s.files.end(), [](const ClipStreamFile& f) { return f.complete; }))
      for (auto& f : s.files) {
        f.local_path.reset();
        f.received = 0;
        f.complete = false;
      }
    s.error.reset();
  }
  cv_.notify_all();
}

// Changes no state; it makes blocked readers check their stream and the clock again.
void ClipStreams::wake() { cv_.notify_all(); }

std::size_t ClipStreams::waiting() {
  std::lock_guard lock(mutex_);
  // Counts the readers blocked in read_at at this moment, over all streams.
  return waiting_;
}

bool ClipStreams::has(std::string_view clip_id) {
  std::lock_guard lock(mutex_);
  return streams_.contains(clip_id);
}

}  // namespace pn::clipboard
