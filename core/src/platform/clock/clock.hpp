#pragma once
// Time as the core sees it. Every timed behaviour takes a Clock, so tests run
// it on a ManualClock in virtual time and nothing waits for real.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/awaitable.hpp>

namespace pn {

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since this clock's start; never goes back.
  virtual std::int64_t monotonic_ms() const = 0;
  // Milliseconds since the Unix epoch; 0 for times before 1970.
  virtual std::int64_t unix_now_ms() const = 0;

  // Waits on the calling coroutine's executor until monotonic_ms() reaches the
  // deadline. True when the time came, false when the wait was cancelled.
  virtual boost::asio::awaitable<bool> sleep_until(std::int64_t deadline_ms) = 0;
  boost::asio::awaitable<bool> sleep_for(std::chrono::milliseconds d);

  // Blocks a plain thread until monotonic_ms() reaches the deadline.
  virtual void sleep_blocking_until(std::int64_t deadline_ms) = 0;
  void sleep_blocking_for(std::chrono::milliseconds d) { sleep_blocking_until(monotonic_ms() + d.count()); }
};

// The real clocks of the machine (steady and system).
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told. Sleepers wake on advance().
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_unix_ms = 1'750'000'000'000);

  std::int64_t monotonic_ms() const override;
  std::int64_t unix_now_ms() const override;
  boost::asio::awaitable<bool> sleep_until(std::int64_t deadline_ms) override;
  void sleep_blocking_until(std::int64_t deadline_ms) override;

  // Moves time forward and wakes every sleeper whose deadline has come, in
  // deadline order. The coroutine sleepers resume on their own executors.
  void advance(std::chrono::milliseconds d);
  // Moves the wall clock alone (a clock step), leaving monotonic time.
  void set_unix_ms(std::int64_t unix_ms);

  // Coroutine and blocking sleepers waiting now.
  std::size_t sleepers() const;
  // Blocks until at least `n` sleepers wait (for tests that drive threads).
  void wait_for_sleepers(std::size_t n) const;
  // Coroutine sleepers that an advance of `d` would wake: a test that must
  // know a given timer is armed before it moves time, among other sleepers.
  std::size_t sleepers_due_within(std::chrono::milliseconds d) const;

 private:
  struct Waiter;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::int64_t now_ms_ = 0;
  std::int64_t unix_offset_ms_;
  std::uint64_t next_seq_ = 0;
  // Each blocking sleeper's deadline: one that advance() reached counts
  // as woken at once, before its thread runs again.
  std::multiset<std::int64_t> blocking_deadlines_;
  std::size_t waiting_blocking() const;
  std::map<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Waiter>> waiters_;
};

}  // namespace pn
