#include "wires/ble/net_change_task.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/net_cost/registry.hpp"
#include "support/log_capture.hpp"

namespace pn {
namespace {

using namespace std::chrono_literals;
namespace nc = platform::net_cost;

constexpr std::string_view kMoved =
    "the network under this device moved — every proven BLE link now needs a fresh dial before a send rides it";

// A link table of its own: proven links go back to needing a dial; without
// a role state nothing is there.
struct FakeLinks final : NetChangeContext {
  enum class Link { Proven, NeedsDial, Dialing };
  std::mutex mutex;
  std::optional<std::map<std::string, Link>> role;
  int applied = 0;
  std::size_t apply_net_cost_changed() override {
    std::lock_guard lock(mutex);
    ++applied;
    if (!role) return 0;
    std::size_t changed = 0;
    for (auto& [id, link] : *role)
      if (link == Link::Proven) {
        link = Link::NeedsDial;
        ++changed;
      }
    return changed;
  }
  int count() {
    std::lock_guard lock(mutex);
    return applied;
  }
};

struct Provider final : nc::NetworkCostProvider {
  std::atomic<std::uint8_t> byte{1};
  std::uint8_t reading() override { return byte.load(); }
};

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 300; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(NetChangeTask, EachCostChangeSendsProvenLinksBackToADialAndSaysSoOnlyWhenOneMoved) {
  auto rt = *SafeRuntime::build();
  auto provider = std::make_shared<Provider>();
  nc::set_provider(provider);
  (void)nc::current_cost();
  auto links = std::make_shared<FakeLinks>();
  test::LogCapture logs;
  auto task = std::make_shared<NetChangeTask>(links);
  task->start(*rt);
  std::this_thread::sleep_for(50ms);

  // No role state: the change is applied to nothing, and nothing is logged.
  provider->byte = 0;
  (void)nc::current_cost();
  ASSERT_TRUE(eventually([&] { return links->count() == 1; }));
  EXPECT_TRUE(logs.with_message(kMoved).empty());

  // Two proven links and one still dialing: two move, one line says so.
  {
    std::lock_guard lock(links->mutex);
    links->role = std::map<std::string, FakeLinks::Link>{
        {"a", FakeLinks::Link::Proven}, {"b", FakeLinks::Link::Proven}, {"c", FakeLinks::Link::Dialing}};
  }
  provider->byte = 3;
  (void)nc::current_cost();
  ASSERT_TRUE(eventually([&] { return links->count() == 2; }));
  ASSERT_TRUE(eventually([&] { return logs.with_message(kMoved).size() == 1; }));
  const auto line = logs.with_message(kMoved).front();
  EXPECT_EQ(line.target, "pn::wire::ble");
  EXPECT_EQ(line.field("links"), "2");
  EXPECT_EQ(line.field("cause"), "net-cost-changed");

  // An equal reading is no change; a change that moves no link logs nothing.
  (void)nc::current_cost();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(links->count(), 2);
  provider->byte = 1;
  (void)nc::current_cost();
  ASSERT_TRUE(eventually([&] { return links->count() == 3; }));
  EXPECT_EQ(logs.with_message(kMoved).size(), 1U);

  rt->block_on(task->async_stop());
  provider->byte = 0;
  (void)nc::current_cost();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(links->count(), 3);
  nc::set_provider(nullptr);
  (void)nc::current_cost();
}

}  // namespace
}  // namespace pn
