#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/offload.hpp"
#include "commands/offload_pool.hpp"
#include "commands/runtime.hpp"

namespace pn::desktop {
namespace {

using namespace std::chrono_literals;

// Holds jobs until opened; counts those inside and records who came in.
class Gate {
 public:
  void enter(int who) {
    std::unique_lock lock(m_);
    ++inside_;
    order_.push_back(who);
    threads_.insert(std::this_thread::get_id());
    max_inside_ = std::max(max_inside_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  bool wait_entered(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 30s, [&] { return order_.size() >= n; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<int> order() {
    std::lock_guard lock(m_);
    return order_;
  }
  std::size_t threads() {
    std::lock_guard lock(m_);
    return threads_.size();
  }
  int max_inside() {
    std::lock_guard lock(m_);
    return max_inside_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int inside_ = 0;
  int max_inside_ = 0;
  bool open_ = false;
  std::vector<int> order_;
  std::set<std::thread::id> threads_;
};

OffloadPool::Options options(std::size_t ceiling, std::chrono::milliseconds park = 10s) {
  return {.ceiling = ceiling, .park_for = park, .thread_name = "pn-test-offload", .stack_size = 0};
}

// Each call's answer through the same frame the commands use.
std::future<std::string> offloaded(OffloadPool& pool, std::function<std::string()> body,
                                   Offload where = Offload::Pooled) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  shell_runtime().spawn([](OffloadPool& p, std::function<std::string()> b, Offload w,
                           std::shared_ptr<std::promise<std::string>> d) -> asio::awaitable<void> {
    auto r = co_await run_offloaded_on(p, std::move(b), w);
    d->set_value(r ? *r : r.error().display());
  }(pool, std::move(body), where, done));
  return answer;
}

TEST(OffloadPool, PastTheCeilingJobsQueueAndEveryOneIsAnsweredOnTheCeilingsThreads) {
  constexpr int kCalls = 40;
  OffloadPool pool(options(3));
  Gate gate;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kCalls; ++i)
    answers.push_back(offloaded(pool, [&gate, i] {
      gate.enter(i);
      return std::string(current_thread_name()) + "#" + std::to_string(i);
    }));
  ASSERT_TRUE(gate.wait_entered(3));
  // The shell runtime hands the rest over meanwhile: all queued.
  for (int i = 0; i < 200 && pool.queued() < static_cast<std::size_t>(kCalls - 3); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.thread_count(), 3u);
  EXPECT_EQ(pool.queued(), static_cast<std::size_t>(kCalls - 3));
  EXPECT_EQ(gate.order().size(), 3u);
  gate.open();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i].get(), "pn-test-offload#" + std::to_string(i));
  EXPECT_LE(gate.threads(), 3u);
  EXPECT_EQ(gate.max_inside(), 3);
}

TEST(OffloadPool, QueuedJobsStartInTheOrderTheyCame) {
  OffloadPool pool(options(1));
  Gate first;
  std::mutex m;
  std::vector<int> ran;
  ASSERT_TRUE(pool.submit([&] { first.enter(0); }));
  ASSERT_TRUE(first.wait_entered(1));
  std::promise<void> last;
  for (int i = 1; i <= 20; ++i)
    ASSERT_TRUE(pool.submit([&, i] {
      std::lock_guard lock(m);
      ran.push_back(i);
      if (i == 20) last.set_value();
    }));
  EXPECT_EQ(pool.queued(), 20u);
  first.open();
  last.get_future().get();
  std::vector<int> want;
  for (int i = 1; i <= 20; ++i) want.push_back(i);
  std::lock_guard lock(m);
  EXPECT_EQ(ran, want);
}

// What a job captured goes before its thread takes the next one.
TEST(OffloadPool, AJobIsDestroyedBeforeItsThreadTakesTheNext) {
  OffloadPool pool(options(1));
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::promise<bool> gone_at_next;
  ASSERT_TRUE(pool.submit([held = std::move(held)] { (void)*held; }));
  ASSERT_TRUE(pool.submit([&] { gone_at_next.set_value(watch.expired()); }));
  EXPECT_TRUE(gone_at_next.get_future().get());
}

// Shut down with a job running and others queued: the queued ones are
// answered at once (their waiters learn the pool dropped them), the running
// one finishes and is answered, and the pool takes nothing more.
TEST(OffloadPool, ShutdownAnswersTheQueuedJobsWaitsForTheRunningOneAndRefusesMore) {
  OffloadPool pool(options(1));
  Gate gate;
  auto running = offloaded(pool, [&gate] {
    gate.enter(0);
    return std::string("ran");
  });
  ASSERT_TRUE(gate.wait_entered(1));
  std::vector<std::future<std::string>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(offloaded(pool, [] { return std::string("must not run"); }));
  for (int i = 0; i < 200 && pool.queued() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pool.queued(), 3u);

  auto shut = std::async(std::launch::async, [&pool] { pool.shutdown(); });
  for (auto& q : queued) EXPECT_EQ(q.get(), "internal error: offload thread exited: channel closed");
  EXPECT_EQ(shut.wait_for(50ms), std::future_status::timeout) << "the shutdown did not wait for the running job";
  gate.open();
  shut.get();
  EXPECT_EQ(running.get(), "ran");
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_EQ(offloaded(pool, [] { return std::string("late"); }).get(),
            "internal error: spawn offload thread: the offload pool is shut down");
}

// A job apart runs at once beside a full pool, on a thread of its own.
TEST(OffloadPool, AJobApartRunsBesideAFullPool) {
  OffloadPool pool(options(1));
  Gate gate;
  auto blocked = offloaded(pool, [&gate] {
    gate.enter(0);
    return std::string("pooled");
  });
  ASSERT_TRUE(gate.wait_entered(1));
  auto apart = offloaded(pool, [] { return std::string(current_thread_name()); }, Offload::Apart);
  ASSERT_EQ(apart.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(apart.get(), "pn-test-offload");
  EXPECT_EQ(pool.thread_count(), 1u);
  gate.open();
  EXPECT_EQ(blocked.get(), "pooled");
}

// Parked threads end once nothing came for `park_for`.
TEST(OffloadPool, ParkedThreadsEndAfterTheirPark) {
  OffloadPool pool(options(4, 20ms));
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 8; ++i) answers.push_back(offloaded(pool, [] { return std::string("x"); }));
  for (auto& a : answers) EXPECT_EQ(a.get(), "x");
  for (int i = 0; i < 600 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

// Closed at exit, a thread parked for a minute ends at once and the pool
// takes nothing more; the process's exit waits for such threads.
TEST(OffloadPool, ClosingEndsParkedThreadsAtOnceAndRefusesMore) {
  OffloadPool pool(options(2, 60s));
  EXPECT_EQ(offloaded(pool, [] { return std::string("x"); }).get(), "x");
  EXPECT_EQ(pool.thread_count(), 1u);
  const auto began = std::chrono::steady_clock::now();
  pool.close();
  for (int i = 0; i < 500 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_FALSE(pool.submit([] {}));
}

}  // namespace
}  // namespace pn::desktop
