#include "core/transports/lan/io_thread.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "domain/panic.hpp"

namespace pn::test {

BlackHole::BlackHole() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 0) != 0)
    pn::panic("black hole: bind/listen failed");
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // With a backlog of 0 the queue holds one connection; this one fills it.
  filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), len) != 0) pn::panic("black hole: filler connect failed");
}

BlackHole::~BlackHole() {
  ::close(filler_);
  ::close(listener_);
}

}  // namespace pn::test
