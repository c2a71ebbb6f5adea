#include "platform/clock/clock.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace pn {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(ManualClock, SleepersWakeInDeadlineOrderOnlyWhenTimeComes) {
  ManualClock clock(5'000);
  asio::io_context ctx;
  std::vector<int> woke;
  for (int ms : {300, 100, 200}) {
    asio::co_spawn(
        ctx,
        [&, ms]() -> asio::awaitable<void> {
          if (co_await clock.sleep_for(std::chrono::milliseconds(ms))) woke.push_back(ms);
        },
        asio::detached);
  }
  ctx.poll();
  EXPECT_EQ(clock.sleepers(), 3u);
  clock.advance(150ms);
  ctx.poll();
  EXPECT_EQ(woke, std::vector<int>{100});
  clock.advance(150ms);
  ctx.poll();
  EXPECT_EQ(woke, (std::vector<int>{100, 200, 300}));
  EXPECT_EQ(clock.monotonic_ms(), 300);
  EXPECT_EQ(clock.unix_now_ms(), 5'300);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, PastDeadlineReturnsAtOnceAndWallClockSteps) {
  ManualClock clock(1'000);
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { done = co_await clock.sleep_until(0); }, asio::detached);
  ctx.poll();
  EXPECT_TRUE(done);
  clock.set_unix_ms(-50);
  EXPECT_EQ(clock.unix_now_ms(), 0) << "times before 1970 read as 0";
  EXPECT_EQ(clock.monotonic_ms(), 0);
}

TEST(ManualClock, BlockingSleeperWakesOnAdvance) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.sleep_blocking_for(500ms);
    woke = true;
  });
  clock.wait_for_sleepers(1);
  clock.advance(499ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke.load());
  clock.advance(1ms);
  t.join();
  EXPECT_TRUE(woke.load());
}

// A thread stepped one sleep at a time: each advance must find it asleep again.
// A sleeper that an advance woke counted on until its thread ran, so the next
// step moved time while the thread was awake and its next sleep ran past the
// last step.
TEST(ManualClock, AWokenBlockingSleeperNoLongerCountsBeforeItsThreadRuns) {
  ManualClock clock;
  constexpr int kRounds = 200;
  std::vector<std::int64_t> woke_at;
  std::atomic<bool> done{false};
  std::thread t([&] {
    for (int i = 0; i < kRounds; ++i) {
      clock.sleep_blocking_for(100ms);
      woke_at.push_back(clock.monotonic_ms());
    }
    done = true;
  });
  for (int i = 0; i < kRounds; ++i) {
    clock.wait_for_sleepers(1);
    clock.advance(100ms);
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  const bool finished = done.load();
  while (!done) clock.advance(100ms);  // frees a thread left behind
  t.join();
  ASSERT_TRUE(finished) << "the thread slept past the last step";
  for (int i = 0; i < kRounds; ++i) ASSERT_EQ(woke_at[i], 100 * (i + 1)) << "round " << i;
}

TEST(SystemClock, MonotonicAndWall) {
  auto c = system_clock();
  auto a = c->monotonic_ms();
  std::this_thread::sleep_for(2ms);
  EXPECT_GE(c->monotonic_ms(), a + 1);
  EXPECT_GT(c->unix_now_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace pn
