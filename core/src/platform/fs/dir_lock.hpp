#pragma once
// An exclusive lock on a folder, held for as long as the value lives: an
// flock on a lock file inside it. Two holders can never share one folder,
// whether they are two processes or two opens in one process (flock locks
// belong to the open file, not to the process). The lock file names the
// process holding it, so the next holder knows which process ended.

#include <filesystem>
#include <optional>

#include "domain/pn_error.hpp"
#include "platform/fs/private_file.hpp"

namespace pn::fs_util {

// The lock file's name inside the locked folder.
inline constexpr const char* kDirLockName = "pellun.lock";

class DirLock {
 public:
  DirLock() = default;
  // Takes the lock without waiting. Io "... is in use by another pellun"
  // when someone holds it; Io with the system's text when the lock file
  // cannot be opened or locked.
  static pn::Result<DirLock> try_acquire(const std::filesystem::path& dir);

  bool held() const { return file_.is_open(); }
  // The process the lock file named when this holder took it: one that held
  // the folder before and no longer runs (it could not have let go else).
  std::optional<long> previous_holder() const { return previous_; }

 private:
  DirLock(File file, std::optional<long> previous) : file_(std::move(file)), previous_(previous) {}
  File file_;
  std::optional<long> previous_;
};

}  // namespace pn::fs_util
