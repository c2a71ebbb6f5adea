/*
 * Takes a folder's lock through a non-blocking exclusive flock on a file inside it, then replaces
 * the process id found there with our own. The flock marks the folder as taken, not the file's
 * existence, so a file left behind does not block the next holder. The open descriptor moves into
 * the returned DirLock, and closing it lets go.
 */
#include "platform/fs/dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace pn::fs_util {

pn::Result<DirLock> DirLock::try_acquire(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kDirLockName;
  // No O_TRUNC: before the flock succeeds, the content still belongs to the current holder.
  // O_CLOEXEC keeps an exec'd child from holding the lock on.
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
  // The previous holder's process id, then ours in its place.
  std::optional<long> previous;
  {
    char buf[24] = {};
    const ssize_t n = ::pread(file.fd(), buf, sizeof buf - 1, 0);
    long pid = 0;
    bool digits = n > 0;
    for (ssize_t i = 0; i < n && digits; ++i) {
      if (buf[i] == '\n' && i > 0) break;
      // The bound is tested before the multiplication, so pid never exceeds 1,000,000,009, which
      // fits a 32-bit long.
      if (buf[i] < '0' || buf[i] > '9' || pid > 100'000'000) {
        digits = false;
        break;
      }
      pid = pid * 10 + (buf[i] - '0');
    }
    if (digits && pid > 0 && pid != static_cast<long>(::getpid())) previous = pid;
    const std::string own = std::to_string(::getpid()) + "\n";
    // Truncating first keeps old digits from trailing a shorter id, as with "812" written over
    // "40127".
    if (::ftruncate(file.fd(), 0) == 0) (void)::pwrite(file.fd(), own.data(), own.size(), 0);
  }
  return DirLock(std::move(file), previous);
}

}  // namespace pn::fs_util
