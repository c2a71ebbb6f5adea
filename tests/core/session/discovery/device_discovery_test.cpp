#include "session/discovery/device_discovery.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "services/discovery/service.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/lan_book/lan_book.hpp"
#include "support/failing_storage.hpp"
#include "support/fake_peers.hpp"
#include "support/temp_dir.hpp"

namespace pn::discovery {
namespace {

using namespace std::chrono_literals;

std::string id_of(int i) {
  std::string s = std::to_string(i);
  return std::string(64 - s.size(), '0') + s;
}

using boost::asio::ip::make_address;

class Program final : public DeviceDiscoveryContext {
 public:
  std::vector<NamedAddress> named_addresses() override { return named; }
  std::vector<NamedAddress> named;
};

class OnSubnet final : public lan_discovery::LocalAddrSource {
 public:
  std::optional<boost::asio::ip::address_v4> lan_ipv4() override { return make_address("192.168.1.2").to_v4(); }
};

// Account LAN discovery's view of the program: only its local address is asked here.
class Host final : public DiscoveryHost {
 public:
  explicit Host(std::shared_ptr<Clock> c) : clock(std::move(c)) {}
  SafeRuntime& discovery_runtime() override { std::abort(); }
  std::shared_ptr<Clock> discovery_clock() override { return clock; }
  std::shared_ptr<lan_discovery::LocalAddrSource> local_addrs() override { return addrs; }
  std::optional<AdvertIdentity> advert_identity() override { return std::nullopt; }
  std::shared_ptr<UnicastTargetSource> unicast_targets() override { return nullptr; }
  std::uint64_t lifecycle_edge() override { return 0; }
  bool nearby_visible() override { return false; }
  bool dark_beacon_emitting() override { return false; }
  bool bridge_sight(const std::string&, const boost::asio::ip::tcp::endpoint&) override { return false; }
  void bridge_lost(const std::string&) override {}
  std::shared_ptr<Clock> clock;
  std::shared_ptr<lan_discovery::LocalAddrSource> addrs = std::make_shared<OnSubnet>();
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
  std::shared_ptr<Program> retired = std::make_shared<Program>();
  // Who each device is: its relations and the retired set.
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::TempDir dir;
  // Outlives the service, which stops its reaper when it goes.
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
  DeviceDiscovery discovery{retired, peers, std::make_shared<Host>(clock), clock,
                            std::make_shared<test::FailingStorage>(dir.path())};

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
  rig.peers->revoked_ids = {id_of(2)};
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

TEST(DeviceDiscovery, UnicastTargetsAreRelatedDevicesAddressesOnThisSubnet) {
  Rig rig;
  auto& program = *rig.retired;
  const auto row = [&](int i, const std::string& addr, auto&& mark) {
    auto g = rig.discovery.hub()->registry.lock();
    UnifiedDevice r = new_unified_device("lan:" + std::to_string(i));
    r.device_id = id_of(i);
    r.lan_control_addr = addr;
    mark(r);
    g->rows[r.key] = std::move(r);
  };
  row(1, "192.168.1.10:53318", [](UnifiedDevice& r) { r.paired = true; });
  row(2, "[192.168.1.11]:53318", [](UnifiedDevice& r) { r.same_account = true; });
  row(3, "192.168.1.12:53318", [](UnifiedDevice& r) { r.friend_account_id = "friend"; });
  row(4, "192.168.1.13:53318", [](UnifiedDevice&) {});                                  // a stranger
  row(5, "192.168.1.14:53318", [](UnifiedDevice& r) { r.same_account = true; });  // retired below
  row(6, "10.0.0.5:53318", [](UnifiedDevice& r) { r.paired = true; });            // another subnet
  row(7, "not an address", [](UnifiedDevice& r) { r.paired = true; });
  rig.peers->revoked_ids = {id_of(5)};

  auto& relations = rig.peers->classes;
  relations = {{id_of(1), Relation::Paired},  {id_of(20), Relation::Paired}, {id_of(21), Relation::Friend},
                       {id_of(22), Relation::Paired}, {id_of(31), Relation::Paired}, {id_of(32), Relation::Friend}};
  rig.discovery.start(*rig.runtime);
  const auto now = rig.clock->unix_now_ms();
  rig.discovery.lan_book().remember(id_of(20), make_address("192.168.1.20"), now);
  rig.discovery.lan_book().remember(id_of(21), make_address("192.168.1.21"), now);
  rig.discovery.lan_book().remember(id_of(22), make_address("192.168.1.22"), now);
  rig.discovery.lan_book().remember(id_of(23), make_address("192.168.1.23"), now);  // unrelated: not kept
  relations.erase(id_of(22));  // unpaired since

  program.named = {{id_of(30), make_address("192.168.1.30"), true},  // this account's, by its beacon
                   {id_of(31), make_address("192.168.1.31"), false},
                   {id_of(32), make_address("192.168.1.32"), false},  // a friend's: not by a claim
                   {id_of(33), make_address("192.168.1.33"), false},
                   {id_of(1), make_address("192.168.1.10"), false}};  // once only

  // Each address once; the rows come in no particular order.
  const auto texts = [](const std::vector<boost::asio::ip::address>& ips) {
    std::vector<std::string> out;
    for (const auto& ip : ips) out.push_back(ip.to_string());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(texts(rig.discovery.unicast_targets(false)),
            (std::vector<std::string>{"192.168.1.10", "192.168.1.11", "192.168.1.20", "192.168.1.21", "192.168.1.30",
                                      "192.168.1.31"}));
  // Dark: friends' rows too.
  EXPECT_EQ(texts(rig.discovery.unicast_targets(true)),
            (std::vector<std::string>{"192.168.1.10", "192.168.1.11", "192.168.1.12", "192.168.1.20", "192.168.1.21",
                                      "192.168.1.30", "192.168.1.31"}));
  rig.discovery.async_stop();
  rig.discovery.wait_stopped();
}

}  // namespace
}  // namespace pn::discovery
