#pragma once
// The data-plane listener: binds, reports the bound address once, then
// accepts connections for as long as the server lives, each served as a
// task of its own. It binds again at the recorded address when the owner
// asks for it or when accepting fails three times in a row, backing off
// 1, 2, 4, then 8 s between failed re-binds.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"
#include "platform/async_runtime/notify.hpp"
#include "ports/transports/listener_health.hpp"
#include "transports/lan/server/context.hpp"

namespace pn::transports::lan {

using tcp = boost::asio::ip::tcp;

// A stop order that a waiter cannot miss: raise, then notify, once. The
// owner's stop wakes the server's waiters from another thread; the server
// drains it before its runtime goes, so no wake lands in a dead runtime.
class StopSignal {
 public:
  void stop() {
    std::lock_guard lock(waking_);
    if (stopped_.exchange(true)) return;
    notify_.notify_all();
  }
  // Returns once no stop() is waking waiters.
  void drain() { std::lock_guard lock(waking_); }
  bool stopped() const { return stopped_.load(); }
  async_runtime::Notify& notifier() { return notify_; }

 private:
  std::mutex waking_;
  std::atomic<bool> stopped_{false};
  async_runtime::Notify notify_;
};

struct ListenerSetup {
  tcp::endpoint bind;
  // Called exactly once: the bound address, or Transport "bind data {}: {}" /
  // "local_addr: {}".
  std::function<void(Result<tcp::endpoint>)> ready;
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<ListenerHealth> health;
  std::shared_ptr<ServerContext> server;
};

// Bound with address reuse (a restart right after connections closed finds
// the port in TIME_WAIT); a port another listener holds still fails.
Result<tcp::acceptor> bind_data_listener(boost::asio::any_io_executor executor, const tcp::endpoint& addr);

boost::asio::awaitable<void> run_data_listener(ListenerSetup setup);

// The wait before the next re-bind after `failed` failed ones.
std::chrono::seconds rebind_backoff(std::uint32_t failed);

}  // namespace pn::transports::lan
