// The tracked tasks alone over a runtime of their own: the stop aborts a
// waiting task and returns only once it has ended, with nothing left kept.
#include "session/tracked_tasks.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock/clock.hpp"

namespace pn::session {
namespace {

using namespace std::chrono_literals;

struct Marks {
  std::atomic<bool> started{false};
  std::atomic<bool> slept_through{false};
  std::atomic<bool> ended{false};
};

boost::asio::awaitable<void> sleeper(std::shared_ptr<Marks> marks) {
  marks->started = true;
  if (co_await system_clock()->sleep_for(10min)) marks->slept_through = true;
  marks->ended = true;
}

TEST(TrackedTasksAlone, TheStopAbortsAWaitingTaskAndWaitsForItsEnd) {
  auto runtime = SafeRuntime::build({.worker_threads = 1});
  ASSERT_TRUE(runtime);
  TrackedTasks tasks(*runtime);
  std::vector<std::shared_ptr<Marks>> marks;
  for (int i = 0; i < 3; ++i) {
    marks.push_back(std::make_shared<Marks>());
    tasks.spawn(sleeper(marks.back()));
  }
  EXPECT_EQ(tasks.count(), 3u);
  // Each is waiting before the stop (a task aborted before it ran never starts).
  const auto limit = std::chrono::steady_clock::now() + 60s;
  const auto all_started = [&] {
    return std::all_of(marks.begin(), marks.end(), [](const auto& m) { return m->started.load(); });
  };
  while (!all_started() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(all_started());

  const auto before = std::chrono::steady_clock::now();
  tasks.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5min);
  for (const auto& m : marks) {
    EXPECT_TRUE(m->ended);
    EXPECT_FALSE(m->slept_through);
  }
  EXPECT_EQ(tasks.count(), 0u);
}

}  // namespace
}  // namespace pn::session
