#include "session/discovery/device_discovery.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "services/discovery/service.hpp"
#include "services/discovery/unified/hub.hpp"

namespace pn::discovery {
namespace {

using namespace std::chrono_literals;

std::string id_of(int i) {
  std::string s = std::to_string(i);
  return std::string(64 - s.size(), '0') + s;
}

class Retired final : public DeviceDiscoveryContext {
 public:
  std::set<std::string> revoked_devices() override { return ids; }
  std::set<std::string> ids;
};

struct Lost final : UnifiedDeviceListener {
  void on_device_appeared(UnifiedDevice) override {}
  void on_device_updated(UnifiedDevice) override {}
  void on_device_lost(std::string key) override { keys.push_back(std::move(key)); }
  std::vector<std::string> taken() {
    std::lock_guard l(m);
    return keys;
  }
  std::mutex m;
  std::vector<std::string> keys;
};

struct Rig {
  std::shared_ptr<Retired> retired = std::make_shared<Retired>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Outlives the service, which stops its reaper when it goes.
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
  DeviceDiscovery discovery{retired, clock};

  // A row seen by a BLE beacon now: stale 35 s later.
  void beacon_row(const std::string& key) {
    auto g = discovery.hub()->registry.lock();
    g->rows[key] = new_unified_device(key);
    g->set_lane(key, PresenceLane::Beacon, true, clock->monotonic_ms(), "ble beacon");
  }
};

TEST(DeviceDiscovery, ARetiredDeviceReadsAsAStrangerInBothViews) {
  Rig rig;
  rig.discovery.hub()->set_server_presence(id_of(1), true, "Desk");
  rig.discovery.hub()->set_server_presence(id_of(2), true, "Laptop");
  rig.retired->ids = {id_of(2)};
  for (const auto& rows : {rig.discovery.list(), rig.discovery.devices()->snapshot()}) {
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
      const bool retired = row.device_id == id_of(2);
      EXPECT_EQ(row.tier, retired ? UnifiedTier::Stranger : UnifiedTier::Own) << row.key;
      EXPECT_EQ(row.same_account, !retired) << row.key;
    }
  }
}

TEST(DeviceDiscovery, TheReaperRunsFromStartUntilStop) {
  Rig rig;
  auto lost = std::make_shared<Lost>();
  rig.discovery.devices()->set_listener(lost);
  rig.beacon_row("ble:a");
  rig.discovery.start(*rig.runtime);
  for (int i = 0; i < 7; ++i) {  // 35 s of 5 s sweeps
    rig.clock->wait_for_sleepers(1);
    rig.clock->advance(5s);
  }
  for (int i = 0; i < 5000 && lost->taken().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(lost->taken(), std::vector<std::string>{"ble:a"});

  rig.discovery.async_stop();
  rig.discovery.wait_stopped();
  EXPECT_FALSE(rig.discovery.lan()->is_discovering());
  rig.beacon_row("ble:b");
  rig.clock->advance(60s);  // nobody sweeps now
  EXPECT_EQ(lost->taken(), std::vector<std::string>{"ble:a"});
  EXPECT_EQ(rig.discovery.hub()->registry.lock()->rows.count("ble:b"), 1u);
}

}  // namespace
}  // namespace pn::discovery
