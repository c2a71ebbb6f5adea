#include "platform/fs/dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pn::fs_util {

pn::Result<DirLock> DirLock::try_acquire(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kDirLockName;
  File file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.is_open()) {
    return pn::fail(pn::ErrorKind::Io, "lock the data folder: open {}: {}", path.string(),
                    std::generic_category().message(errno));
  }
  while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return pn::fail(pn::ErrorKind::Io, "the data folder {} is in use by another pellun", dir.string());
    }
    return pn::fail(pn::ErrorKind::Io, "lock the data folder: {}: {}", path.string(),
                    std::generic_category().message(errno));
  }
  return DirLock(std::move(file));
}

}  // namespace pn::fs_util
