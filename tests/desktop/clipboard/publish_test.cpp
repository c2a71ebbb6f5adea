// The order local copies are published in: one after another, as copied
// (a worker each let an older copy reach the debounce after a newer one,
// and a burst ended on the wrong copy on the other device).
#include "clipboard/publish.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace pn::desktop::clipboard {
namespace {

struct Runs {
  std::mutex mutex;
  std::vector<int> order;
  int running = 0;
  int most_at_once = 0;
};

std::function<void()> job(Runs& runs, int i) {
  return [&runs, i] {
    {
      std::lock_guard l(runs.mutex);
      runs.most_at_once = std::max(runs.most_at_once, ++runs.running);
    }
    // Uneven work, as a publish that dials or hashes has.
    if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    std::lock_guard l(runs.mutex);
    runs.order.push_back(i);
    --runs.running;
  };
}

TEST(PublishInOrder, CopiesRunOneAtATimeInTheOrderTheyCameAndABacklogKeepsTheNewest) {
  Runs runs;
  constexpr int kCopies = 60;
  for (int i = 0; i < kCopies; ++i) publish_in_order(job(runs, i));
  ASSERT_TRUE(pn::test::eventually([&] {
    std::lock_guard l(runs.mutex);
    return runs.order.size() == kCopies;
  }));
  std::vector<int> expected(kCopies);
  for (int i = 0; i < kCopies; ++i) expected[i] = i;
  {
    std::lock_guard l(runs.mutex);
    EXPECT_EQ(runs.order, expected);
    EXPECT_EQ(runs.most_at_once, 1);
  }

  // A publish that hangs: copies pile up behind it, the oldest of them go
  // past the bound and the newest always run, in order.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<bool> entered{false};
  publish_in_order([&] {
    entered = true;
    std::unique_lock l(gate_mutex);
    gate_cv.wait(l, [&] { return open; });
  });
  ASSERT_TRUE(pn::test::eventually([&] { return entered.load(); }));
  Runs piled;
  constexpr int kPiled = static_cast<int>(kMaxQueuedPublishes) + 20;
  for (int i = 0; i < kPiled; ++i) publish_in_order(job(piled, i));
  {
    std::lock_guard l(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(pn::test::eventually([&] {
    std::lock_guard l(piled.mutex);
    return piled.order.size() == kMaxQueuedPublishes;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard l(piled.mutex);
  ASSERT_EQ(piled.order.size(), kMaxQueuedPublishes);
  EXPECT_EQ(piled.order.front(), kPiled - static_cast<int>(kMaxQueuedPublishes));
  EXPECT_EQ(piled.order.back(), kPiled - 1);
  EXPECT_TRUE(std::is_sorted(piled.order.begin(), piled.order.end()));
}

}  // namespace
}  // namespace pn::desktop::clipboard
