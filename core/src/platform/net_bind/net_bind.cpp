#include "platform/net_bind/net_bind.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/named_mutex.hpp"

namespace pn::net_bind {

namespace asio = boost::asio;

namespace {
Mutex<std::shared_ptr<NetBinder>>& slot() {
  static Mutex<std::shared_ptr<NetBinder>> s{"network binder registry lock"};
  return s;
}

// Closes the socket unless the connect finished, also when the coroutine
// frame is dropped mid-wait.
struct CloseUnlessConnected {
  asio::ip::tcp::socket& socket;
  bool connected = false;
  ~CloseUnlessConnected() {
    if (connected) return;
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};
}  // namespace

void set_binder(std::shared_ptr<NetBinder> binder) { *slot().lock() = std::move(binder); }

std::shared_ptr<NetBinder> registered_binder() { return *slot().lock(); }

ConnectMode binder_connect_mode() {
  auto binder = registered_binder();
  return binder && binder->binds_sockets() ? ConnectMode::Bound : ConnectMode::Plain;
}

asio::awaitable<boost::system::error_code> bound_connect(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint addr) {
  CloseUnlessConnected guard{socket};
  boost::system::error_code ec;
  socket.open(addr.protocol(), ec);
  if (ec) co_return ec;
  socket.non_blocking(true, ec);
  if (ec) co_return ec;
  // Asio's connect on an open non-blocking socket is the would-block connect,
  // the writable wait and the read of its outcome.
  auto [cec] = co_await socket.async_connect(addr, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return cec;
  guard.connected = true;
  co_return boost::system::error_code{};
}

}  // namespace pn::net_bind
