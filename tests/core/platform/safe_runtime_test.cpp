#include "platform/async_runtime/safe_runtime.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>

namespace pn {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<SafeRuntime> make_runtime(RuntimeOptions o = {}) {
  auto rt = SafeRuntime::build(std::move(o));
  EXPECT_TRUE(rt.has_value());
  return *rt;
}

// Spins (bounded) until the predicate holds.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(SafeRuntime, BuildRefusesNoWorkers) {
  auto rt = SafeRuntime::build({.worker_threads = 0});
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().kind(), ErrorKind::Internal);
  EXPECT_TRUE(rt.error().message().starts_with("build runtime: "));
}

TEST(SafeRuntime, BlockOnFromSeveralPlainThreads) {
  auto rt = make_runtime();
  std::vector<std::thread> threads;
  std::atomic<int> sum{0};
  for (int i = 1; i <= 8; ++i) {
    threads.emplace_back([&, i] {
      int v = rt->block_on([](int x) -> asio::awaitable<int> {
        co_await system_clock()->sleep_for(5ms);
        co_return x * 10;
      }(i));
      sum += v;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum.load(), 360);
  rt->block_on([]() -> asio::awaitable<void> { co_return; }());
}

TEST(SafeRuntimeDeathTest, BlockOnFromWorkerIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto rt = make_runtime();
        // Coroutine lambdas take what they use as parameters: captures die with the lambda.
        auto h = rt->spawn([](std::shared_ptr<SafeRuntime> r) -> asio::awaitable<void> {
          r->block_on([]() -> asio::awaitable<int> { co_return 1; }());
          co_return;
        }(rt));
        h.wait();
      },
      "Cannot block_on from a thread that is driving asynchronous tasks");
}

// Waiting on a task's handle blocks like block_on, and on a worker it would
// hold up the tasks it waits for.
TEST(SafeRuntimeDeathTest, WaitOnAJoinHandleFromWorkerIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto rt = make_runtime();
        auto h = rt->spawn([](std::shared_ptr<SafeRuntime> r) -> asio::awaitable<void> {
          auto quick = r->spawn([]() -> asio::awaitable<int> { co_return 1; }());
          (void)quick.wait();
          co_return;
        }(rt));
        h.wait();
      },
      "JoinHandle::wait blocks its caller: it is never called on a runtime worker");
}

// The state of a thread's own, as /proc/self/task/<tid>/ shows it.
std::string task_file(long tid, const char* what) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + what);
  std::string line;
  std::getline(in, line);
  return line;
}

// A stand-in's thread parks between calls and lives on at process exit,
// after libcrypto's exit handler has run: it parks holding no OpenSSL state
// (here an error the handler it ran left queued). In a process of its own,
// so that the one parked thread is the one the next stand-in takes.
TEST(SafeRuntimeDeathTest, AStandInsThreadParksWithoutTheOpenSslStateItsHandlersLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto rt = make_runtime({.worker_threads = 1});
        // The one worker blocks; the probe spawned meanwhile runs on its stand-in.
        auto round = [&](bool raise) {
          std::atomic<bool> release{false};
          auto blocker = rt->spawn([](std::atomic<bool>* release) -> asio::awaitable<void> {
            async_runtime::run_blocking([&] {
              while (!release->load()) std::this_thread::sleep_for(1ms);
            });
            co_return;
          }(&release));
          auto probe = rt->spawn([](bool raise) -> asio::awaitable<std::pair<long, unsigned long>> {
            const std::pair<long, unsigned long> seen{::syscall(SYS_gettid), ERR_peek_error()};
            if (raise) ERR_raise(ERR_LIB_USER, 1);
            co_return seen;
          }(raise));
          auto seen = probe.wait();
          release.store(true);
          (void)blocker.wait();
          if (!seen) std::_Exit(4);
          return *seen;
        };
        const auto first = round(true);
        if (!eventually([&] {
              return task_file(first.first, "comm") == "pn-spare" &&
                     task_file(first.first, "stat").find(") S ") != std::string::npos;
            }))
          std::_Exit(5);
        const auto second = round(false);
        if (second.first != first.first) std::_Exit(6);
        std::_Exit(second.second == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SafeRuntime, SpawnJoinAndAbort) {
  auto rt = make_runtime();
  auto value = rt->spawn([]() -> asio::awaitable<int> { co_return 42; }());
  EXPECT_EQ(value.wait(), 42);

  auto sleeper = rt->spawn([]() -> asio::awaitable<int> {
    co_await system_clock()->sleep_for(60s);
    co_return 1;
  }());
  std::this_thread::sleep_for(10ms);
  sleeper.abort();
  EXPECT_EQ(sleeper.wait(), std::nullopt);

  // A task awaiting another task's handle.
  auto inner = rt->spawn([]() -> asio::awaitable<int> {
    co_await system_clock()->sleep_for(5ms);
    co_return 7;
  }());
  auto outer = rt->spawn([](JoinHandle<int> h) -> asio::awaitable<int> {
    auto v = co_await h.join();
    co_return v.value_or(-1) + 1;
  }(inner));
  EXPECT_EQ(outer.wait(), 8);
}

TEST(SafeRuntime, DropOnPlainThreadWaitsForRunningBlockingWork) {
  auto rt = make_runtime();
  std::atomic<bool> release{false};
  std::atomic<bool> job_started{false};
  std::atomic<bool> job_finished{false};
  rt->spawn([](SafeRuntime* r, std::atomic<bool>* started, std::atomic<bool>* rel,
               std::atomic<bool>* finished) -> asio::awaitable<void> {
      co_await r->spawn_blocking([=] {
        started->store(true);
        while (!rel->load()) std::this_thread::sleep_for(1ms);
        finished->store(true);
      });
    }(rt.get(), &job_started, &release, &job_finished))
      .detach();
  ASSERT_TRUE(eventually([&] { return job_started.load(); }));

  std::atomic<bool> dropped{false};
  std::thread dropper([&, handle = std::move(rt)]() mutable {
    handle.reset();
    dropped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(dropped.load()) << "the drop must wait for the blocking job";
  release = true;
  dropper.join();
  EXPECT_TRUE(dropped.load());
  EXPECT_TRUE(job_finished.load());
}

TEST(SafeRuntime, DropInsideTaskDoesNotWait) {
  auto rt = make_runtime();
  std::atomic<bool> release{false};
  std::atomic<bool> job_started{false};
  std::atomic<bool> dropped{false};
  std::atomic<bool> job_finished{false};

  rt->spawn([](SafeRuntime* r, std::atomic<bool>* started, std::atomic<bool>* rel,
               std::atomic<bool>* finished) -> asio::awaitable<void> {
      co_await r->spawn_blocking([=] {
        started->store(true);
        while (!rel->load()) std::this_thread::sleep_for(1ms);
        finished->store(true);
      });
    }(rt.get(), &job_started, &release, &job_finished))
      .detach();
  ASSERT_TRUE(eventually([&] { return job_started.load(); }));

  // The task holds the last handle and drops it.
  auto* raw = rt.get();
  raw->spawn([](std::shared_ptr<SafeRuntime> last, std::atomic<bool>* flag) -> asio::awaitable<void> {
       last.reset();
       flag->store(true);
       co_return;
     }(std::move(rt), &dropped))
      .detach();
  EXPECT_TRUE(eventually([&] { return dropped.load(); }, 2s)) << "a drop inside a task returns at once";
  EXPECT_FALSE(job_finished.load());
  release = true;
  EXPECT_TRUE(eventually([&] { return job_finished.load(); }));
}

TEST(SafeRuntime, RunBlockingOnPlainThreadRunsInPlace) {
  const auto me = std::this_thread::get_id();
  std::thread::id ran_on;
  async_runtime::run_blocking([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, me);
  EXPECT_EQ(async_runtime::run_blocking([] { return 5; }), 5);
}

// What the tasks of a hand-over test share. Held by each task, so a test
// that gives up early leaves none of them reading its stack.
struct HandOver {
  std::atomic<bool> flag{false};
  std::atomic<int> blocked{0};
  std::atomic<bool> a_in{false};
  std::atomic<bool> b_in{false};
};

// Waits in run_blocking until the flag is set (5 s at most).
bool wait_in_run_blocking(HandOver& s) {
  return async_runtime::run_blocking([&] {
    ++s.blocked;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!s.flag.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return s.flag.load();
  });
}

// Blocks a worker in run_blocking until the flag is set, after `quick`
// calls that return at once.
asio::awaitable<bool> block_until_set(std::shared_ptr<HandOver> s, int quick) {
  for (int i = 0; i < quick; ++i) (void)async_runtime::run_blocking([] { return 0; });
  co_return wait_in_run_blocking(*s);
}

asio::awaitable<void> set_flag(std::shared_ptr<HandOver> s) {
  s->flag.store(true);
  co_return;
}

// Both workers block in run_blocking until a third task sets the flag; the
// third task can only run if the blocked workers handed their duties over.
void expect_blocked_workers_hand_over(SafeRuntime& rt, int quick) {
  auto s = std::make_shared<HandOver>();
  auto a = rt.spawn(block_until_set(s, quick));
  auto b = rt.spawn(block_until_set(s, quick));
  ASSERT_TRUE(eventually([&] { return s->blocked.load() == 2; }));
  rt.spawn(set_flag(s)).detach();
  EXPECT_EQ(a.wait(), true);
  EXPECT_EQ(b.wait(), true);
}

TEST(SafeRuntime, RunBlockingKeepsOtherTasksRunning) {
  auto rt = make_runtime();
  expect_blocked_workers_hand_over(*rt, 0);
}

TEST(SafeRuntime, RunBlockingStandInsAreReusedRoundAfterRound) {
  // Stand-ins run on parked threads once the first calls are over: every
  // round must still hand the blocked workers' duties over, and quick calls
  // in between must not hold a stand-in back.
  auto rt = make_runtime();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    expect_blocked_workers_hand_over(*rt, 20);
  }
}

TEST(SafeRuntime, RunBlockingCallStartedBehindAQuickerOneStillGetsItsStandIn) {
  // Worker a's call is the older one while b's starts, and a's returns
  // before b's is due: b's call, and a's next one, must each still hand
  // their worker's duties over, or the task that ends them never runs. On
  // a starved machine b's task runs on a's stand-in, whose handler then
  // blocks: a's call must go on without waiting for that handler to end.
  auto rt = make_runtime();
  auto s = std::make_shared<HandOver>();
  auto a = rt->spawn([](std::shared_ptr<HandOver> s) -> asio::awaitable<bool> {
    async_runtime::run_blocking([&] {
      s->a_in.store(true);
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (!s->b_in.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    });
    co_return wait_in_run_blocking(*s);
  }(s));
  ASSERT_TRUE(eventually([&] { return s->a_in.load(); }));
  auto b = rt->spawn([](std::shared_ptr<HandOver> s) -> asio::awaitable<bool> {
    co_return async_runtime::run_blocking([&] {
      s->b_in.store(true);
      return wait_in_run_blocking(*s);  // in place: not on a worker in here
    });
  }(s));
  ASSERT_TRUE(eventually([&] { return s->blocked.load() == 2; }));
  rt->spawn(set_flag(s)).detach();
  EXPECT_EQ(a.wait(), true);
  EXPECT_EQ(b.wait(), true);
}

TEST(SafeRuntime, ClientCallbacksRunOneAtATimeInOrderOnPoolThreads) {
  auto rt = make_runtime();
  std::mutex m;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  auto driver = [](SafeRuntime* r, std::mutex* m, std::vector<int>* order, std::set<std::thread::id>* threads,
                   std::atomic<int>* running, std::atomic<int>* max_running) -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      co_await async_runtime::run_client_callback(*r, [=] {
        int now = ++*running;
        int prev = max_running->load();
        while (now > prev && !max_running->compare_exchange_weak(prev, now)) {
        }
        EXPECT_TRUE(async_runtime::BlockingPool::on_pool_thread());
        std::this_thread::sleep_for(1ms);
        {
          std::lock_guard l(*m);
          order->push_back(i);
          threads->insert(std::this_thread::get_id());
        }
        --*running;
      });
    }
  };
  rt->spawn(driver(rt.get(), &m, &order, &threads, &running, &max_running)).wait();
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(max_running.load(), 1);
  EXPECT_FALSE(threads.empty());
}

TEST(SafeRuntime, ManualClockDrivesTaskTimers) {
  auto clock = std::make_shared<ManualClock>();
  auto rt = make_runtime({.clock = clock});
  std::atomic<int> woke{0};
  auto h = rt->spawn([](SafeRuntime* r, std::atomic<int>* w) -> asio::awaitable<std::int64_t> {
    bool ok = co_await r->clock().sleep_for(1000ms);
    *w = ok ? 1 : -1;
    co_return r->clock().monotonic_ms();
  }(rt.get(), &woke));
  clock->wait_for_sleepers(1);
  clock->advance(999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  clock->advance(1ms);
  EXPECT_EQ(h.wait(), 1000);
  EXPECT_EQ(woke.load(), 1);
}

}  // namespace
}  // namespace pn
