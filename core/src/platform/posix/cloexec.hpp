#pragma once
// Asio opens, connects and accepts its sockets without close-on-exec: each
// gets it as soon as it exists, so no program this one starts holds one of
// our ports (the children are started with only their standard descriptors
// as well).

#include <fcntl.h>

namespace pn::platform::posix {

inline void set_close_on_exec(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// A socket or acceptor of Asio, when open.
template <class Socket>
void close_on_exec(Socket& s) {
  if (s.is_open()) set_close_on_exec(s.native_handle());
}

}  // namespace pn::platform::posix
