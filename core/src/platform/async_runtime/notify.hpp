#pragma once
// Wake-ups for coroutines that wait on state changed by other tasks or
// threads. A waiter arms a Notify (takes a ticket) before it looks at the
// state, so a change made between the look and the wait still wakes it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace pn::async_runtime {

namespace asio = boost::asio;

namespace detail {
struct WakeupHome;
}

// A one-shot wake-up for one waiting coroutine; anyone may fire it, from any
// thread, any number of times (the first counts). It may outlive the
// runtime it waits on (a notifier's thread may hold the last handle): once
// that runtime shuts down, waking or dropping it touches nothing of it.
class Wakeup {
 public:
  explicit Wakeup(asio::any_io_executor ex);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void wake();
  // True once woken (at once when woken before), false when the wait itself
  // was cancelled or the runtime is shutting down.
  asio::awaitable<bool> wait();

 private:
  friend struct detail::WakeupHome;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Built before the home, so the runtime's channel service is registered
  // before the home's and shut down after it.
  std::unique_ptr<Channel> channel_;
  std::shared_ptr<detail::WakeupHome> home_;
};

// A notify-all change signal.
class Notify {
 public:
  using Ticket = std::uint64_t;

  // The ticket of a waiter that starts looking now.
  Ticket arm() const;
  // Whether notify_all() ran since the ticket was taken.
  bool fired_since(Ticket ticket) const;
  // Wakes every waiter armed before this call.
  void notify_all();

  // Fires `wakeup` on the first notify after `ticket` (at once when one ran
  // already). The Notify holds it weakly.
  void subscribe(Ticket ticket, const std::shared_ptr<Wakeup>& wakeup);

  // Waits for a notify after `ticket`: true when it came, false when the
  // wait was cancelled.
  asio::awaitable<bool> wait(Ticket ticket);

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::vector<std::weak_ptr<Wakeup>> waiters_;
};

}  // namespace pn::async_runtime
