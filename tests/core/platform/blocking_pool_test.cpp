#include "platform/async_runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <thread>

namespace pn::async_runtime {
namespace {

using namespace std::chrono_literals;

struct FnJob final : BlockingJobBase {
  explicit FnJob(std::function<void()> f) : f(std::move(f)) {}
  void run() override { f(); }
  std::function<void()> f;
};

BlockingJob job(std::function<void()> f) { return std::make_unique<FnJob>(std::move(f)); }

// Jobs that each wait for all the others run side by side however many of
// the pool's threads sit idle when they are handed in one right after another.
TEST(BlockingPool, JobsHandedInTogetherRunSideBySideWhateverThreadsAreIdle) {
  for (const std::size_t warm : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(warm);
    BlockingPool pool(8, 10s, "pn-test-pool");
    if (warm > 0) {
      // `warm` threads started together, then left idle.
      std::latch started(static_cast<std::ptrdiff_t>(warm));
      std::latch done(static_cast<std::ptrdiff_t>(warm));
      for (std::size_t i = 0; i < warm; ++i)
        ASSERT_TRUE(pool.submit(job([&] {
          started.arrive_and_wait();
          done.count_down();
        })));
      done.wait();
      std::this_thread::sleep_for(50ms);  // back in their wait
      ASSERT_EQ(pool.thread_count(), warm);
    }
    constexpr int kJobs = 4;
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    std::promise<void> all_done;
    std::atomic<int> finished{0};
    for (int i = 0; i < kJobs; ++i)
      ASSERT_TRUE(pool.submit(job([&] {
        ++arrived;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (arrived.load() < kJobs && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        if (arrived.load() == kJobs) ++met;
        if (++finished == kJobs) all_done.set_value();
      })));
    ASSERT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(met.load(), kJobs);
  }
}

}  // namespace
}  // namespace pn::async_runtime
