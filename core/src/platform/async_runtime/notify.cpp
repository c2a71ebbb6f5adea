#include "platform/async_runtime/notify.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pn::async_runtime {

Wakeup::Wakeup(asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

void Wakeup::wake() { channel_.try_send(boost::system::error_code{}); }

asio::awaitable<bool> Wakeup::wait() {
  auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

Notify::Ticket Notify::arm() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool Notify::fired_since(Ticket ticket) const {
  std::lock_guard lock(mutex_);
  return generation_ != ticket;
}

void Notify::notify_all() {
  std::vector<std::weak_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters)
    if (auto live = w.lock()) live->wake();
}

void Notify::subscribe(Ticket ticket, const std::shared_ptr<Wakeup>& wakeup) {
  {
    std::lock_guard lock(mutex_);
    if (generation_ == ticket) {
      // Waiters that gave up without being woken leave expired entries behind.
      std::erase_if(waiters_, [](const std::weak_ptr<Wakeup>& w) { return w.expired(); });
      waiters_.push_back(wakeup);
      return;
    }
  }
  wakeup->wake();
}

asio::awaitable<bool> Notify::wait(Ticket ticket) {
  auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  subscribe(ticket, wakeup);
  co_return co_await wakeup->wait();
}

}  // namespace pn::async_runtime
