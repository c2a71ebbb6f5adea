#include "platform/net_cost/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pn::platform::net_cost {
namespace {

using namespace std::chrono_literals;

struct Fixed final : NetworkCostProvider {
  std::atomic<NetworkCost> value{NetworkCost::Unknown};
  NetworkCost cost() override { return value.load(); }
};

TEST(NetCostWatch, OnlyAChangeWakesTheObserversAndEveryWaiter) {
  auto p = std::make_shared<Fixed>();
  set_provider(p);
  (void)current_cost();
  std::vector<NetworkCost> heard;
  auto handle = observe_cost([&](NetworkCost c) { heard.push_back(c); });
  const auto start = watched_cost();

  // Equal readings change nothing.
  EXPECT_EQ(current_cost(), start.cost);
  EXPECT_EQ(current_cost(), start.cost);
  EXPECT_EQ(watched_cost().version, start.version);
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(wait_cost_change(start.version, 20ms).version, start.version);

  // A change wakes both waiters and the observer once.
  const NetworkCost next = start.cost == NetworkCost::Offline ? NetworkCost::Metered : NetworkCost::Offline;
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      if (wait_cost_change(start.version, 5s).cost == next) ++woken;
    });
  std::this_thread::sleep_for(20ms);
  p->value = next;
  EXPECT_EQ(current_cost(), next);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(heard, std::vector<NetworkCost>{next});
  EXPECT_EQ(watched_cost().version, start.version + 1);

  // A dropped observer hears no more; a change nobody reads reaches nobody.
  handle.reset();
  p->value = NetworkCost::Metered == next ? NetworkCost::Unmetered : NetworkCost::Metered;
  EXPECT_EQ(watched_cost().cost, next);
  (void)current_cost();
  EXPECT_EQ(heard.size(), 1U);

  set_provider(nullptr);
  EXPECT_EQ(current_cost(), NetworkCost::Unknown);
}

}  // namespace
}  // namespace pn::platform::net_cost
