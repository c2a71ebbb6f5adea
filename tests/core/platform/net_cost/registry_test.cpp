/*
 * Checks how a network cost reading travels from the installed provider to whoever is listening.
 * Reading the current cost asks the provider, and only a value that differs from the last one
 * raises the version, calls observers and releases waiters. The provider and the last reading are
 * shared by the whole process, so each test removes its provider at the end.
 */
#include "platform/net_cost/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/async_runtime/safe_runtime.hpp"

namespace pn::platform::net_cost {
namespace {

using namespace std::chrono_literals;

struct Fixed final : NetworkCostProvider {
  std::atomic<NetworkCost> value{NetworkCost::Unknown};
  std::uint8_t reading() override { return static_cast<std::uint8_t>(value.load()); }
};

// Returns a raw byte, so a test can supply values that name no cost.
struct RawByte final : NetworkCostProvider {
  std::atomic<std::uint8_t> byte{255};
  std::uint8_t reading() override { return byte.load(); }
};

TEST(NetCostWatch, OnlyAChangeWakesTheObserversAndEveryWaiter) {
  auto p = std::make_shared<Fixed>();
  // The new provider is read once before the observer is added, so any change caused by installing
  // it falls before the starting version.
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
  // The version is still current, so this wait runs out its 20ms and hands back the same version.
  EXPECT_EQ(wait_cost_change(start.version, 20ms).version, start.version);

  // A change wakes both waiters and the observer once.
  const NetworkCost next = start.cost == NetworkCost::Offline ? NetworkCost::Metered : NetworkCost::Offline;
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      if (wait_cost_change(start.version, 5s).cost == next) ++woken;
    });
  // Gives both threads time to be waiting before the cost changes.
  std::this_thread::sleep_for(20ms);
  // Storing the value tells nobody. The read on the next line is what notices the change and
  // spreads it.
  p->value = next;
  EXPECT_EQ(current_cost(), next);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(heard, std::vector<NetworkCost>{next});
  EXPECT_EQ(watched_cost().version, start.version + 1);

  // A dropped observer hears no more; a change nobody reads reaches nobody.
  handle.reset();
  // Picks a cost that differs from the last one, so silence from the observer comes from the
  // dropped handle and not from an equal reading.
  p->value = NetworkCost::Metered == next ? NetworkCost::Unmetered : NetworkCost::Metered;
  // This returns the last cost taken in and does not ask the provider, so it still shows the old
  // one.
  EXPECT_EQ(watched_cost().cost, next);
  (void)current_cost();
  EXPECT_EQ(heard.size(), 1U);

  set_provider(nullptr);
  EXPECT_EQ(current_cost(), NetworkCost::Unknown);
}

TEST(NetCostWatch, AProviderByteOutsideTheFourCostsReadsUnknown) {
  auto p = std::make_shared<RawByte>();
  set_provider(p);
  // Order matters: 255 follows 3, so an unknown byte has to replace Offline and not leave the
  // earlier cost standing.
  const struct {
    std::uint8_t byte;
    NetworkCost cost;
  } cases[] = {{0, NetworkCost::Metered}, {1, NetworkCost::Unmetered}, {2, NetworkCost::Unknown},
               {3, NetworkCost::Offline}, {255, NetworkCost::Unknown}, {4, NetworkCost::Unknown},
               {3, NetworkCost::Offline}, {254, NetworkCost::Unknown}};
  for (const auto& c : cases) {
    p->byte = c.byte;
    EXPECT_EQ(current_cost(), c.cost) << int(c.byte);
    EXPECT_EQ(watched_cost().cost, c.cost) << int(c.byte);
  }
  set_provider(nullptr);
  (void)current_cost();
}

TEST(NetCostWatch, WaitOnlineHoldsEveryWaiterWhileOfflineAndReleasesThemOnTheChange) {
  auto rt = SafeRuntime::build();
  ASSERT_TRUE(rt);
  // No provider: unknown, which is not offline.
  set_provider(nullptr);
  // Returns only if the wait ends by itself, so treating unknown as offline would hang here.
  rt.value()->block_on(wait_online());

  auto p = std::make_shared<Fixed>();
  p->value = NetworkCost::Offline;
  set_provider(p);
  (void)current_cost();
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(rt.value()->spawn(wait_online()));
  std::this_thread::sleep_for(50ms);
  // Offline read again wakes nobody for good.
  (void)current_cost();
  std::this_thread::sleep_for(50ms);
  for (auto& w : waiters) EXPECT_FALSE(w.is_finished());

  p->value = NetworkCost::Metered;
  (void)current_cost();
  for (auto& w : waiters) {
    // Polls for up to 200 times 10ms, about two seconds for each waiter.
    for (int i = 0; i < 200 && !w.is_finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(w.is_finished());
  }
  set_provider(nullptr);
  (void)current_cost();
}

}  // namespace
}  // namespace pn::platform::net_cost
