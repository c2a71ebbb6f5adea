#include "platform/async_runtime/notify.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pn::async_runtime {

namespace detail {

// The wake-ups of one execution context. Its lock orders every wake and
// every drop of a channel against the context's shutdown, after which no
// channel of it is left to touch. No channel is woken or destroyed under it:
// dropping a channel cancels its wait, and a handler the context can no
// longer run (or one a wake completes then) is destroyed at once, with the
// coroutine frame and whatever that frame's teardown waits for, which may
// be a wake on another thread. A channel in use outside the lock is counted
// as busy, and the shutdown waits for it.
struct WakeupHome {
  std::mutex mutex;
  std::condition_variable idle;
  bool down = false;
  std::size_t busy = 0;
  std::unordered_set<Wakeup*> live;

  void leave() {
    std::lock_guard lock(mutex);
    if (--busy == 0 && down) idle.notify_all();
  }

  // Before the channel service's own shutdown (the home's service is
  // registered after it).
  void shut_down() {
    std::vector<std::unique_ptr<Wakeup::Channel>> channels;
    {
      std::unique_lock lock(mutex);
      down = true;
      for (Wakeup* w : live)
        if (w->channel_) channels.push_back(std::move(w->channel_));
      live.clear();
      idle.wait(lock, [&] { return busy == 0; });
    }
    channels.clear();
  }
};

namespace {

class WakeupHomeService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WakeupHomeService(asio::execution_context& owner) : service(owner) {}
  std::shared_ptr<WakeupHome> home = std::make_shared<WakeupHome>();

 private:
  void shutdown() override { home->shut_down(); }
};

}  // namespace
}  // namespace detail

Wakeup::Wakeup(asio::any_io_executor ex)
    : channel_(std::make_unique<Channel>(ex, 1)),
      home_(asio::use_service<detail::WakeupHomeService>(asio::query(ex, asio::execution::context)).home) {
  std::lock_guard lock(home_->mutex);
  if (home_->down)
    channel_.reset();
  else
    home_->live.insert(this);
}

Wakeup::~Wakeup() {
  std::unique_ptr<Channel> channel;
  {
    std::lock_guard lock(home_->mutex);
    home_->live.erase(this);
    if (!channel_) return;
    channel = std::move(channel_);
    ++home_->busy;
  }
  channel.reset();
  home_->leave();
}

void Wakeup::wake() {
  Channel* channel = nullptr;
  {
    std::lock_guard lock(home_->mutex);
    if (!channel_) return;
    channel = channel_.get();
    ++home_->busy;
  }
  channel->try_send(boost::system::error_code{});
  home_->leave();
}

asio::awaitable<bool> Wakeup::wait() {
  // Only the context's own threads wait, and they have stopped before it
  // shuts down: the channel stays while this wait runs.
  Channel* channel = nullptr;
  {
    std::lock_guard lock(home_->mutex);
    channel = channel_.get();
  }
  if (!channel) co_return false;
  auto [ec] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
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
