#include "platform/clock/clock.hpp"

#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pn {
namespace asio = boost::asio;

boost::asio::awaitable<bool> Clock::sleep_for(std::chrono::milliseconds d) {
  co_return co_await sleep_until(monotonic_ms() + d.count());
}

namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t monotonic_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }
  std::int64_t unix_now_ms() const override {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ms < 0 ? 0 : ms;
  }
  asio::awaitable<bool> sleep_until(std::int64_t deadline_ms) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, start_ + std::chrono::milliseconds(deadline_ms));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  void sleep_blocking_until(std::int64_t deadline_ms) override {
    std::this_thread::sleep_until(start_ + std::chrono::milliseconds(deadline_ms));
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// A manual sleeper parks on a timer that never expires by itself; advance()
// cancels it after marking it fired, so an outside cancellation stays distinct.
struct ManualClock::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  std::atomic<bool> fired{false};
};

ManualClock::ManualClock(std::int64_t start_unix_ms) : unix_offset_ms_(start_unix_ms) {}

std::int64_t ManualClock::monotonic_ms() const {
  std::lock_guard lock(mutex_);
  return now_ms_;
}

std::int64_t ManualClock::unix_now_ms() const {
  std::lock_guard lock(mutex_);
  const auto t = now_ms_ + unix_offset_ms_;
  return t < 0 ? 0 : t;
}

asio::awaitable<bool> ManualClock::sleep_until(std::int64_t deadline_ms) {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  std::pair<std::int64_t, std::uint64_t> key;
  {
    std::lock_guard lock(mutex_);
    if (deadline_ms <= now_ms_) co_return true;
    key = {deadline_ms, next_seq_++};
    waiters_.emplace(key, waiter);
  }
  changed_.notify_all();
  // Leaves the list also when the sleeping coroutine is destroyed unresumed
  // (its executor shut down), so no timer outlives its io_context here.
  struct Leave {
    ManualClock* clock;
    std::pair<std::int64_t, std::uint64_t> key;
    ~Leave() {
      std::lock_guard lock(clock->mutex_);
      clock->waiters_.erase(key);
    }
  } leave{this, key};
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return waiter->fired.load();
}

void ManualClock::sleep_blocking_until(std::int64_t deadline_ms) {
  std::unique_lock lock(mutex_);
  const auto mine = blocking_deadlines_.insert(deadline_ms);
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ms_ >= deadline_ms; });
  blocking_deadlines_.erase(mine);
}

std::size_t ManualClock::waiting_blocking() const {
  return static_cast<std::size_t>(std::distance(blocking_deadlines_.upper_bound(now_ms_), blocking_deadlines_.end()));
}

void ManualClock::advance(std::chrono::milliseconds d) {
  std::vector<std::shared_ptr<Waiter>> due;
  {
    std::lock_guard lock(mutex_);
    now_ms_ += d.count();
    while (!waiters_.empty() && waiters_.begin()->first.first <= now_ms_) {
      due.push_back(waiters_.begin()->second);
      waiters_.erase(waiters_.begin());
    }
  }
  changed_.notify_all();
  // Each waiter goes with its post: the sleeper's runtime may end as soon as
  // it is woken, and its timer must not be dropped here after that.
  for (auto& w : due) {
    w->fired = true;
    auto ex = w->timer.get_executor();
    asio::post(ex, [w = std::move(w)] { w->timer.cancel(); });
  }
}

void ManualClock::set_unix_ms(std::int64_t unix_ms) {
  {
    std::lock_guard lock(mutex_);
    unix_offset_ms_ = unix_ms - now_ms_;
  }
  changed_.notify_all();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return waiters_.size() + waiting_blocking();
}

std::size_t ManualClock::sleepers_due_within(std::chrono::milliseconds d) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, waiter] : waiters_) {
    if (key.first > now_ms_ + d.count()) break;
    ++n;
  }
  return n;
}

void ManualClock::wait_for_sleepers(std::size_t n) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waiters_.size() + waiting_blocking() >= n; });
}

}  // namespace pn
