#pragma once
// The clip streams: per received files clip, each file's staged name, size,
// where it is being written and how much of it is there, so that readers
// read a file while it arrives. One lock ("clip stream lock") and one
// condition ("clip stream cv"); every change wakes every reader.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"

namespace pn::clipboard {

inline constexpr std::int64_t kReadStallMs = 30'000;
inline constexpr std::int64_t kReadFirstBytesMs = 1'800'000;
inline constexpr std::size_t kStreamSoftCap = 8;
inline constexpr std::size_t kStreamHardCap = 16;

struct ClipStreamFile {
  std::string name;  // staged name
  std::string file_id;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  bool complete = false;
  std::optional<std::filesystem::path> local_path;
  bool in_progress() const { return local_path && !complete; }
};

struct ClipStream {
  std::vector<ClipStreamFile> files;
  std::optional<std::string> error;
  std::uint64_t generation = 0;
  bool awaiting_first_bytes = false;
};

class ClipStreams {
 public:
  explicit ClipStreams(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // A new stream for the clip (replacing one of its id), then the table
  // trimmed to 8 (16 when every stream has a file in progress).
  void create(const std::string& clip_id, const std::vector<FileMeta>& files,
              const std::optional<std::vector<std::string>>& rel_paths);
  Result<std::vector<std::pair<std::string, std::uint64_t>>> file_list(std::string_view clip_id);
  // Blocks until the bytes at the offset are there, the file ends, the
  // clip fails or no byte came in time (30 s; 1,800 s before the first
  // byte of a file whose hash is not known yet).
  Result<std::size_t> read_at(StorageBackend& fs, std::string_view clip_id, std::string_view name,
                              std::uint64_t offset, std::span<std::uint8_t> buffer);
  void fail(std::string_view clip_id, const std::string& error);
  void fail_all(const std::string& error);
  void progress(std::string_view file_id, const std::filesystem::path& path, std::uint64_t watermark);
  void complete_file(std::string_view file_id, const std::filesystem::path& path);
  // A refetch of a completed clip: when every file is complete, each starts
  // over; the error is cleared either way.
  void restart(std::string_view clip_id);
  // Wakes every reader (they look at the clock again).
  void wake();
  bool has(std::string_view clip_id);
  // Readers waiting for bytes now.
  std::size_t waiting();

 private:
  ClipStreamFile* file_of(std::string_view file_id);

  const std::shared_ptr<Clock> clock_;
  std::mutex mutex_;  // "clip stream lock"
  std::condition_variable cv_;  // "clip stream cv"
  std::map<std::string, ClipStream, std::less<>> streams_;
  std::uint64_t next_generation_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace pn::clipboard
