/*
 * Lists one directory without descending into it. Failure to open the directory is returned as an
 * error, while an entry whose status cannot be read is left out.
 */
#include "platform/storage/local_lister.hpp"

#include <chrono>

namespace pn::platform {
namespace fs = std::filesystem;

namespace {

std::int64_t unix_ms(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

}  // namespace

Result<std::vector<StorageEntry>> LocalStorageLister::list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ErrorKind::Io, "list {}: {}", dir.string(), ec.message());
  std::vector<StorageEntry> out;
  for (const fs::directory_entry& e : it) {
    StorageEntry entry;
    entry.path = e.path();
    // The status of a link itself, so a link is neither a directory nor a regular file and keeps
    // the default size.
    const auto st = e.symlink_status(ec);
    if (ec) continue;  // vanished meanwhile
    entry.is_dir = fs::is_directory(st);
    if (fs::is_regular_file(st)) entry.size = e.file_size(ec);
    // file_size returns the largest possible value when it fails, which must not reach the caller
    // as a size.
    if (ec) entry.size = 0;
    const auto t = fs::last_write_time(e.path(), ec);
    entry.modified_ms = ec ? 0 : unix_ms(t);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace pn::platform
