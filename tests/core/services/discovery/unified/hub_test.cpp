#include "services/discovery/unified/hub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/log_capture.hpp"

namespace pn::unified {
namespace {

using namespace std::chrono_literals;

struct Recorder final : UnifiedDeviceListener {
  std::vector<std::string> calls;
  std::vector<UnifiedDevice> rows;
  void on_device_appeared(UnifiedDevice d) override {
    calls.push_back("appeared " + d.key);
    rows.push_back(std::move(d));
  }
  void on_device_updated(UnifiedDevice d) override {
    calls.push_back("updated " + d.key);
    rows.push_back(std::move(d));
  }
  void on_device_lost(std::string key) override { calls.push_back("lost " + key); }
};

std::string id_of(int i) {
  std::string s = std::to_string(i);
  return std::string(64 - s.size(), '0') + s;
}

struct HubRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<UnifiedHub> hub = std::make_shared<UnifiedHub>(clock);
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
};

TEST(UnifiedHub, BatchesReachOnlyTheListenerRegisteredThen) {
  HubRig r;
  r.hub->set_server_presence(id_of(1), true, "One");  // nobody listening: lost
  r.hub->set_listener(r.rec);
  r.hub->set_server_presence(id_of(2), true, "Two");
  EXPECT_EQ(r.rec->calls, std::vector<std::string>{"appeared " + id_of(2)});

  UnifiedChanges batch;
  batch.push_back(UnifiedChange::appeared(new_unified_device("k")));
  batch.push_back(UnifiedChange::updated(new_unified_device("k")));
  batch.push_back(UnifiedChange::lost("k"));
  r.hub->emit(std::move(batch));
  EXPECT_EQ(r.rec->calls, (std::vector<std::string>{"appeared " + id_of(2), "appeared k", "updated k", "lost k"}));
}

TEST(UnifiedHub, ServerPresenceOfOwnDevices) {
  HubRig r;
  r.hub->set_listener(r.rec);
  r.hub->set_server_presence(id_of(1), false, "Nobody");  // offline, no row: nothing
  EXPECT_TRUE(r.rec->calls.empty());

  r.hub->set_server_presence(id_of(1), true, "  Laptop ");
  ASSERT_EQ(r.rec->rows.size(), 1u);
  const auto& a = r.rec->rows[0];
  EXPECT_TRUE(a.same_account);
  EXPECT_TRUE(a.on_server);
  EXPECT_EQ(a.tier, UnifiedTier::Own);
  EXPECT_EQ(a.link_state, UnifiedLinkState::Reachable);
  EXPECT_EQ(a.display_name, "Laptop");
  EXPECT_EQ(a.name_priority, kNameFromRoster);

  {
    auto g = r.hub->registry.lock();
    g->rows[id_of(1)].link_state = UnifiedLinkState::Failed;
    g->rows[id_of(1)].failed_reason = "dial failed";
  }
  r.hub->set_server_presence(id_of(1), false, std::nullopt);
  r.hub->set_server_presence(id_of(1), true, std::nullopt);
  ASSERT_EQ(r.rec->rows.size(), 3u);
  EXPECT_EQ(r.rec->rows[2].link_state, UnifiedLinkState::Reachable);
  EXPECT_EQ(r.rec->rows[2].failed_reason, "dial failed");
}

TEST(UnifiedHub, RowCapStopsNewPresenceRowsAtAHundred) {
  HubRig r;
  for (int i = 0; i < 99; ++i) r.hub->set_server_presence(id_of(i), true, std::nullopt);
  r.hub->set_listener(r.rec);
  r.hub->set_server_presence(id_of(99), true, std::nullopt);
  r.hub->set_server_presence(id_of(100), true, std::nullopt);
  EXPECT_EQ(r.rec->calls, std::vector<std::string>{"appeared " + id_of(99)});
  EXPECT_EQ(r.hub->registry.lock()->rows.size(), 100u);
}

TEST(UnifiedHub, SnapshotShowsRetiredDevicesAsStrangers) {
  HubRig r;
  r.hub->set_server_presence(id_of(1), true, std::nullopt);
  auto rows = r.hub->snapshot({id_of(1)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].same_account);
  EXPECT_EQ(rows[0].tier, UnifiedTier::Stranger);
  EXPECT_TRUE(r.hub->registry.lock()->rows[id_of(1)].same_account);
}

TEST(UnifiedHub, MergeAfterPairing) {
  HubRig r;
  r.hub->set_listener(r.rec);
  PairedPeer peer{"Phone", "phone", {}};
  peer.device_key[0] = 9;
  const auto tag = discovery::ble_visible_alias(peer.device_key);

  // Nobody has seen it: a new paired row, offline.
  r.hub->merge_device_rows(id_of(7), peer, false);
  ASSERT_EQ(r.rec->calls, std::vector<std::string>{"appeared " + id_of(7)});
  EXPECT_TRUE(r.rec->rows[0].paired);
  EXPECT_EQ(r.rec->rows[0].link_state, UnifiedLinkState::Offline);
  EXPECT_EQ(r.rec->rows[0].display_name, "Phone");

  // A BLE row under the tag, then a second pairing: the BLE row is absorbed.
  {
    auto g = r.hub->registry.lock();
    auto& b = g->rows["ble:x"] = new_unified_device("ble:x");
    b.ble_addr = "AA";
    g->ble_aliases[tag] = "ble:x";
  }
  r.rec->calls.clear();
  r.hub->merge_device_rows(id_of(7), peer, true);
  EXPECT_EQ(r.rec->calls, (std::vector<std::string>{"lost ble:x", "updated " + id_of(7)}));
  const auto row = r.hub->registry.lock()->rows.at(id_of(7));
  EXPECT_EQ(row.ble_addr, "AA");
  EXPECT_EQ(row.tier, UnifiedTier::Own);
  EXPECT_EQ(r.hub->registry.lock()->ble_aliases.at(tag), id_of(7));
}

TEST(UnifiedHub, MergeKeepsAnOnlyBleRowsKey) {
  HubRig r;
  PairedPeer peer{"", "", {}};
  const auto tag = discovery::ble_visible_alias(peer.device_key);
  {
    auto g = r.hub->registry.lock();
    g->rows["ble:t"] = new_unified_device("ble:t");
    g->ble_aliases[tag] = "ble:t";
  }
  r.hub->set_listener(r.rec);
  r.hub->merge_device_rows(id_of(3), peer, false);
  EXPECT_EQ(r.rec->calls, std::vector<std::string>{"updated ble:t"});
  EXPECT_EQ(r.hub->registry.lock()->device_aliases.at(id_of(3)), "ble:t");
}

TEST(UnifiedHub, ReaperSweepsEveryFiveSecondsAndLogsReapedRows) {
  test::LogCapture logs;
  HubRig r;
  r.hub->set_listener(r.rec);
  {
    auto g = r.hub->registry.lock();
    g->rows["ble:s"] = new_unified_device("ble:s");
    g->set_lane("ble:s", PresenceLane::Beacon, true, r.clock->monotonic_ms(), "ble beacon");
  }
  boost::asio::io_context ctx;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  bool ended = false;
  boost::asio::co_spawn(ctx, UnifiedHub::run_reaper(r.hub, stop), [&](std::exception_ptr) { ended = true; });
  auto settle = [&] {
    for (;;) {
      ctx.restart();
      if (ctx.poll() == 0) return;
    }
  };
  settle();
  for (int i = 0; i < 6; ++i) {
    r.clock->advance(5s);
    settle();
  }
  EXPECT_TRUE(r.rec->calls.empty());  // 30 s: not stale yet
  r.clock->advance(5s);
  settle();
  EXPECT_EQ(r.rec->calls, std::vector<std::string>{"lost ble:s"});
  auto reaped = logs.with_message("unified row REAPED by the staleness sweep");
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].field("key"), "ble:s");
  stop->store(true);
  r.clock->advance(5s);
  settle();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace pn::unified
