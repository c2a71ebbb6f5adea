#pragma once
// Files that hold secrets: created fresh, owner-only (0600), never widened
// afterwards; directories owner-only (0700); replaced through a temporary file
// that is flushed, renamed over the target, and followed by a flush of the
// directory so the rename survives a crash.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "domain/pn_error.hpp"

namespace pn::fs_util {

// An open file descriptor, closed when dropped.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  std::error_code write_all(std::span<const std::uint8_t> bytes);
  std::error_code sync();
  std::error_code close();

 private:
  int fd_ = -1;
};

// The error text shown after an operation's prefix ("write temp: {}").
std::string error_text(const std::error_code& ec);

// Removes a file left at the path (a failure other than "not found" is
// returned), then creates the file anew with O_CREAT|O_EXCL and mode 0600,
// failing when one appears meanwhile.
std::expected<File, std::error_code> create_private_file(const std::filesystem::path& path);

// Creates the directory and its missing parents, each new one with mode 0700.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Flushes a directory's entries (after a rename into it). Best effort.
void sync_directory(const std::filesystem::path& dir);

// Removes a file; "not found" counts as removed.
std::error_code remove_file(const std::filesystem::path& path);

// Reads a whole file. The error keeps its system code (ENOENT for a missing file).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Where one step of a protected replacement failed.
enum class WriteStage : std::uint8_t { Create, Write, Sync, Rename };

struct WriteFailure {
  WriteStage stage;
  std::error_code error;
};

// Writes `bytes` into a fresh private file at `temp`, flushes it, renames it
// over `target` and flushes the directory. On any failure the temporary file
// is removed and the target keeps its previous contents.
std::expected<void, WriteFailure> replace_private_file(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp,
                                                       std::span<const std::uint8_t> bytes);

}  // namespace pn::fs_util

namespace pn::fs_acl {

// Narrows an existing file to 0600 and a directory to 0700 when this user owns
// it; symbolic links are not followed. Best effort: failures are ignored.
void restrict_to_user_and_system(const std::filesystem::path& path);

}  // namespace pn::fs_acl

namespace pn::fs {

// The temporary name of an atomic write: ".{name}.tmp.{pid}.{nanos}" with the
// nanoseconds of the current second rounded down to 100.
std::string atomic_temp_name(std::string_view file_name);

// Replaces dir/name through a fresh owner-only temporary file. Errors are the
// Keystore texts "write temp: {}" and "rename: {}".
Status write_atomic(const std::filesystem::path& dir, std::string_view file_name, std::span<const std::uint8_t> bytes);

}  // namespace pn::fs
