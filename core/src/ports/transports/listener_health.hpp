#pragma once
// ListenerHealth: what a listener's owner and its accept loop share. The
// loop records the address of its first bind; the owner asks for a re-bind
// (a network change, a probe that found the listener deaf) by raising the
// flag and firing the notifier; the loop clears the flag by exchange, so a
// request raised during a re-bind is never lost.

#include <atomic>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/notify.hpp"

namespace pn {

class ListenerHealth {
 public:
  void set_addr(const boost::asio::ip::tcp::endpoint& addr) { *addr_.lock() = addr; }
  std::optional<boost::asio::ip::tcp::endpoint> addr() { return *addr_.lock(); }

  // Raises the flag and wakes the accept loop; never waits.
  void request_rebind() {
    rebind_.exchange(1);
    notify_.notify_all();
  }
  // The flag's value before it was cleared.
  bool take_rebind() { return rebind_.exchange(0) != 0; }

  async_runtime::Notify& notifier() { return notify_; }

 private:
  Mutex<std::optional<boost::asio::ip::tcp::endpoint>> addr_{"listener health addr lock"};
  std::atomic<std::uint8_t> rebind_{0};
  async_runtime::Notify notify_;
};

}  // namespace pn
