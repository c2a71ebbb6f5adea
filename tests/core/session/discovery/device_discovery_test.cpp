/*
 * Runs the device discovery service on a manual clock, with a settable program, fake peers and a
 * fixed LAN address around it. The tests write rows and hints straight into the hub's registry and
 * the LAN bridge's table, then read what the service lists, which addresses it would reach by
 * unicast and what it calls back on the program. A shared rig builds the service for most of them;
 * two build their own parts so that they can drop the identity or the service halfway. Locks on
 * the registry and the hint table are held in short scopes, because the calls under test read the
 * same state.
 */
#include "session/discovery/device_discovery.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "services/discovery/service.hpp"
#include "session/discovery/account_bridge.hpp"
#include "session/discovery/program_host.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/lan_book/lan_book.hpp"
#include "support/failing_storage.hpp"
#include "support/fake_peers.hpp"
#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pn::discovery {
namespace {

using namespace std::chrono_literals;

// Pads the decimal number with zeros on the left to 64 characters: id_of(20) is 62 zeros followed
// by 20. Ids below 10 therefore differ in their last character alone, which the program's log
// relies on.
std::string id_of(int i) {
  std::string s = std::to_string(i);
  return std::string(64 - s.size(), '0') + s;
}

using boost::asio::ip::make_address;

// The program around the service: what announces named, the lifecycle edge,
// the multicast gate's probes and the account bridge, each answer settable.
class Program final : public DeviceDiscoveryContext, public AccountBridgeContext {
 public:
  // Returns a copy, so a list already handed out does not change when a test sets `named` again.
  std::vector<NamedAddress> named_addresses() override { return named; }
  std::uint64_t lifecycle_edge() override { return edge; }
  bool nearby_visible() override { return visible; }
  bool dark_beacon_emitting() override { return dark; }
  bool bridge_sight(const std::string& device_id, const boost::asio::ip::tcp::endpoint& control) override {
    bridge.push_back("sight " + device_id.substr(63) + " " + control.address().to_string());
    return takes;
  }
  void bridge_lost(const std::string& device_id) override { bridge.push_back("lost " + device_id.substr(63)); }
  // Logged under a word of its own, so a sight that came in this way cannot pass for a bridged one
  // when a test compares the log.
  bool inbound_sight(const std::string& device_id, const boost::asio::ip::tcp::endpoint& control) override {
    bridge.push_back("inbound " + device_id.substr(63) + " " + control.address().to_string());
    return takes;
  }
  std::vector<NamedAddress> named;
  std::uint64_t edge = 0;
  bool visible = false, dark = false, takes = false;
  // Calls in the order they came. Tests compare the log whole, so an extra or reordered call fails
  // them just as a missing one does.
  std::vector<std::string> bridge;
};

class OnSubnet final : public lan_discovery::LocalAddrSource {
 public:
  std::optional<boost::asio::ip::address_v4> lan_ipv4() override { return make_address("192.168.1.2").to_v4(); }
};

// Records lost keys and drops the other two events, so rows that a test puts in itself leave no
// trace here.
struct Lost final : UnifiedDeviceListener {
  void on_device_appeared(UnifiedDevice) override {}
  void on_device_updated(UnifiedDevice) override {}
  void on_device_lost(std::string key) override {
    std::lock_guard l(m);  // the reaper's thread calls this while the test reads
    keys.push_back(std::move(key));
  }
  // Hands out a copy made under the lock, so the caller can compare it while the reaper goes on
  // adding keys.
  std::vector<std::string> taken() {
    std::lock_guard l(m);
    return keys;
  }
  std::mutex m;
  std::vector<std::string> keys;
};

// Members are built in the order they are declared and destroyed in reverse. `discovery` comes
// last because its initializer uses the members above it; moved up, it would read pointers that
// are not set yet.
struct Rig {
  std::shared_ptr<Program> program = std::make_shared<Program>();
  // Who each device is: its relations and the retired set.
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  // One clock is shared by the runtime, the service and the LAN book, so a single advance moves
  // both the sleepers and the time that row ages are measured against.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::TempDir dir;
  // Outlives the service, which stops its reaper when it goes.
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
  std::shared_ptr<OnSubnet> addrs = std::make_shared<OnSubnet>();
  // The empty second part is the identity, so a host made over this rig has no advert identity to
  // give.
  DeviceDiscovery discovery{
      program, peers, DiscoveryParts{runtime, {}, addrs}, clock,
      std::make_shared<lan_book::LanBookService>(clock, std::make_shared<test::FailingStorage>(dir.path()))};

  // A row seen by a BLE beacon now: stale 35 s later.
  void beacon_row(const std::string& key) {
    // The lock is held across both writes, so a sweep on the reaper's thread cannot meet the row
    // before its beacon lane is marked.
    auto g = discovery.hub()->registry.lock();
    g->rows[key] = new_unified_device(key);
    g->set_lane(key, PresenceLane::Beacon, true, clock->monotonic_ms(), "ble beacon");
  }
};

TEST(DeviceDiscovery, ARetiredDeviceReadsAsAStrangerInBothViews) {
  Rig rig;
  rig.discovery.hub()->set_server_presence(id_of(1), true, "Desk");
  rig.discovery.hub()->set_server_presence(id_of(2), true, "Laptop");
  // Set after both rows are in the hub, so the retirement has to be applied when the rows are
  // read, not when they are stored.
  rig.peers->revoked_ids = {id_of(2)};
  for (const auto& rows : {rig.discovery.list(), rig.discovery.devices()->snapshot()}) {
    // A retired device stays in the list and loses only its standing. The assert also keeps an
    // empty list from passing the loop below with nothing checked.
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
  // The listener and the row are in place before the start, so no sweep can run ahead of them.
  rig.discovery.devices()->set_listener(lost);
  rig.beacon_row("ble:a");
  rig.discovery.start(*rig.runtime);
  for (int i = 0; i < 7; ++i) {  // 35 s of 5 s sweeps
    // The reaper must be asleep again before time moves. If the clock ran ahead while it was still
    // sweeping, its next sleep would be counted from the later time and the seven steps would no
    // longer give seven sweeps.
    rig.clock->wait_for_sleepers(1);
    rig.clock->advance(5s);
  }
  // The last advance only wakes the reaper, which reports from its own thread. The test polls in
  // real time, for about 5 s at most, and goes on as soon as a key is there.
  for (int i = 0; i < 5000 && lost->taken().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(lost->taken(), std::vector<std::string>{"ble:a"});

  // The first call asks for the stop and the second waits for it. Without the wait, a sweep still
  // under way could pick up the row added below.
  rig.discovery.async_stop();
  rig.discovery.wait_stopped();
  EXPECT_FALSE(rig.discovery.lan()->is_discovering());
  rig.beacon_row("ble:b");
  rig.clock->advance(60s);  // nobody sweeps now
  EXPECT_EQ(lost->taken(), std::vector<std::string>{"ble:a"});
  // At 60 s the row is well past its 35 s and still present, so it is the sweep that removes rows
  // and not a read of the registry.
  EXPECT_EQ(rig.discovery.hub()->registry.lock()->rows.count("ble:b"), 1u);
}

TEST(DeviceDiscovery, UnicastTargetsAreRelatedDevicesAddressesOnThisSubnet) {
  Rig rig;
  auto& program = *rig.program;
  // Puts in one row with the relation that `mark` sets. The lock is taken anew for each row and
  // let go on return.
  const auto row = [&](int i, const std::string& addr, auto&& mark) {
    auto g = rig.discovery.hub()->registry.lock();
    UnifiedDevice r = new_unified_device("lan:" + std::to_string(i));
    r.device_id = id_of(i);
    r.lan_control_addr = addr;
    mark(r);
    // The key can still be read here: std::move is only a cast, and the row is moved by the
    // assignment, after both sides have been evaluated.
    g->rows[r.key] = std::move(r);
  };
  row(1, "192.168.1.10:53318", [](UnifiedDevice& r) { r.paired = true; });
  // Brackets around the host are accepted for IPv4 too; the target comes out as plain
  // 192.168.1.11.
  row(2, "[192.168.1.11]:53318", [](UnifiedDevice& r) { r.same_account = true; });
  row(3, "192.168.1.12:53318", [](UnifiedDevice& r) { r.friend_account_id = "friend"; });
  row(4, "192.168.1.13:53318", [](UnifiedDevice&) {});                                  // a stranger
  row(5, "192.168.1.14:53318", [](UnifiedDevice& r) { r.same_account = true; });  // retired below
  row(6, "10.0.0.5:53318", [](UnifiedDevice& r) { r.paired = true; });            // another subnet
  // Being paired does not help an address that cannot be parsed: the row is passed over and the
  // others still count.
  row(7, "not an address", [](UnifiedDevice& r) { r.paired = true; });
  // The row keeps its same_account mark, so the retired set has to win over what the row says.
  rig.peers->revoked_ids = {id_of(5)};

  auto& relations = rig.peers->classes;
  // Ids 20 and 21 let their book entries count, the friend's in both sets, while the friend's row
  // 3 counts in the dark set alone. Ids 31 and 32 decide on addresses named without the account
  // flag: the paired one is taken and the friend's is not. Id 1 is related here as well, so its
  // named address is a true repeat of its row's.
  relations = {{id_of(1), Relation::Paired},  {id_of(20), Relation::Paired}, {id_of(21), Relation::Friend},
                       {id_of(22), Relation::Paired}, {id_of(31), Relation::Paired}, {id_of(32), Relation::Friend}};
  rig.discovery.start(*rig.runtime);
  const auto now = rig.clock->unix_now_ms();
  rig.discovery.lan_book().remember(id_of(20), make_address("192.168.1.20"), now);
  rig.discovery.lan_book().remember(id_of(21), make_address("192.168.1.21"), now);
  rig.discovery.lan_book().remember(id_of(22), make_address("192.168.1.22"), now);
  rig.discovery.lan_book().remember(id_of(23), make_address("192.168.1.23"), now);  // unrelated: no target
  // Removed after the book took the address, so the relation has to be looked up when the targets
  // are asked for.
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
  // The rows give .10 and .11, the book .20 and .21, the program .30 and .31.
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

// Account LAN discovery's host: the service's runtime, clock and addresses,
// this device's advert identity once it has an account, the service's own
// unicast targets, and the program's answers for the rest.
TEST(DeviceDiscovery, TheHostAnswersFromTheServiceTheIdentityAndTheProgram) {
  Rig rig;
  auto bridge = rig.discovery.bridge_over(rig.program);
  auto host = bridge->host();
  // Compared by address: the host must hand out the service's own runtime, not another one like
  // it.
  EXPECT_EQ(&host->discovery_runtime(), rig.runtime.get());
  EXPECT_EQ(host->discovery_clock(), rig.clock);
  EXPECT_EQ(host->local_addrs(), rig.addrs);
  EXPECT_FALSE(host->advert_identity());  // no identity at all

  // Changed after the host was made and still seen below, so the host asks the program at each
  // call. `dark` stays false to tell the two visibility answers apart.
  rig.program->edge = 7;
  rig.program->visible = true;
  rig.program->takes = true;
  EXPECT_EQ(host->lifecycle_edge(), 7u);
  EXPECT_TRUE(host->nearby_visible());
  EXPECT_FALSE(host->dark_beacon_emitting());
  const boost::asio::ip::tcp::endpoint at(make_address("192.168.1.40"), 53318);
  EXPECT_TRUE(host->bridge_sight(id_of(4), at));
  host->bridge_lost(id_of(4));
  EXPECT_EQ(rig.program->bridge, (std::vector<std::string>{"sight 4 192.168.1.40", "lost 4"}));

  {
    // The scope releases the registry before the targets are asked for, since the service reads
    // the same registry to answer.
    auto g = rig.discovery.hub()->registry.lock();
    UnifiedDevice r = new_unified_device("lan:1");
    r.device_id = id_of(1);
    r.lan_control_addr = "192.168.1.10:53318";
    r.paired = true;
    g->rows[r.key] = std::move(r);
  }
  // The host's targets are the service's own (not the dark ones).
  rig.program->named = {{id_of(30), make_address("192.168.1.30"), true}};
  EXPECT_EQ(host->unicast_targets()->targets(), rig.discovery.unicast_targets(false));
  // One from the paired row and one named by the program. Without the count, two empty lists would
  // also compare equal.
  EXPECT_EQ(host->unicast_targets()->targets().size(), 2u);
}

TEST(DeviceDiscovery, TheAdvertIdentityIsThisAccountsOnceTheDeviceHasOne) {
  test::TempDir dir;
  auto device = test::Device::open(dir / "data", dir / "config");
  auto clock = std::make_shared<ManualClock>();
  auto program = std::make_shared<Program>();
  // No runtime is given and the last argument is null; nothing that this test asks of the host
  // needs either.
  ProgramHost host(program, program, DiscoveryParts{{}, device.identity, std::make_shared<OnSubnet>()}, clock,
                   nullptr);
  EXPECT_FALSE(host.advert_identity());  // no account yet

  // The account arrives after the host was built, so the host has to read the identity at each
  // call instead of keeping its first answer.
  device.join(test::seed_of(0x31));
  auto advert = host.advert_identity();
  ASSERT_TRUE(advert);
  EXPECT_EQ(advert->account_id, device.identity->account_id().value());
  EXPECT_EQ(advert->self_cert.body, device.identity->self_cert()->body);
  EXPECT_EQ(advert->tls_fingerprint, device.keystore->tls_cert_fingerprint().value());

  // The host must not own the identity. If it held a strong reference, this reset would leave the
  // identity alive and the host would go on advertising it.
  device.identity.reset();  // the program is gone: the host advertises nobody
  EXPECT_FALSE(host.advert_identity());
}

// A source outlives nothing: once the service is gone it names no target.
TEST(DeviceDiscovery, AUnicastSourceGivesNoneOnceTheServiceIsGone) {
  auto clock = std::make_shared<ManualClock>();
  test::TempDir dir;
  auto peers = std::make_shared<test::FakePeers>();
  auto program = std::make_shared<Program>();
  program->named = {{id_of(30), make_address("192.168.1.30"), true}};
  // Held by pointer, unlike in the rig, so that the service can be destroyed while its sources and
  // the bridge are still held.
  auto discovery = std::make_shared<DeviceDiscovery>(program, peers,
                                                     DiscoveryParts{{}, {}, std::make_shared<OnSubnet>()}, clock,
                                                     std::make_shared<lan_book::LanBookService>(
                                                         clock, std::make_shared<test::FailingStorage>(dir.path())));
  auto dark = discovery->unicast_target_source(true);
  auto bridge = discovery->bridge_over(program);
  auto host_targets = bridge->host()->unicast_targets();
  // One target each to begin with, so the empty lists after the reset come from the service's end
  // and not from an empty start.
  EXPECT_EQ(dark->targets().size(), 1u);
  EXPECT_EQ(host_targets->targets().size(), 1u);
  discovery.reset();
  EXPECT_TRUE(dark->targets().empty());
  EXPECT_TRUE(host_targets->targets().empty());
}

// The account bridge alone: a hint the list lost is fed again through the
// program while it lives; once expired it is taken back, and a row it put on
// the LAN loses its LAN lane and address.
TEST(DeviceDiscovery, TheBridgeFeedsLostHintsAgainAndRetiresExpiredOnes) {
  Rig rig;
  // The program's true answer is what the bridge stores as `taken` on the hint's entry.
  rig.program->takes = true;
  auto made = rig.discovery.bridge_over(rig.program);
  auto& bridge = *made;
  const boost::asio::ip::tcp::endpoint at(make_address("192.168.1.9"), 53318);
  {
    // An entry holds the endpoint, the monotonic time that the hint dates from and whether the
    // program took it. The scope releases the table before the bridge works on it.
    auto live = rig.discovery.lan()->bridge->live.lock();
    (*live)[id_of(1)] = AccountBridgeState::Entry{at, rig.clock->monotonic_ms(), false};
    (*live)[id_of(2)] = AccountBridgeState::Entry{at, std::nullopt, false};  // no since mark: never expires
  }
  {
    auto g = rig.discovery.hub()->registry.lock();
    UnifiedDevice r = new_unified_device(id_of(2));
    r.device_id = id_of(2);
    r.on_lan = true;
    r.lan_control_addr = "192.168.1.9:53318";
    g->rows[r.key] = std::move(r);
  }
  bridge.retire_and_reassert();  // the second is on the LAN there already
  EXPECT_EQ(rig.program->bridge, std::vector<std::string>{"sight 1 192.168.1.9"});
  EXPECT_TRUE(rig.discovery.lan()->bridge->live.lock()->at(id_of(1)).taken);

  {
    // Plays the program's part after it took the hint. The row is keyed lan:1 and not by the
    // device id, so the alias is needed to tie the two together.
    auto g = rig.discovery.hub()->registry.lock();
    UnifiedDevice r = new_unified_device("lan:1");
    r.device_id = id_of(1);
    r.on_lan = true;
    r.lan_control_addr = "192.168.1.9:53318";
    g->rows[r.key] = std::move(r);
    g->set_lane("lan:1", PresenceLane::Lan, true, rig.clock->monotonic_ms(), "the program took the hint");
    g->device_aliases[id_of(1)] = "lan:1";
  }
  rig.program->bridge.clear();
  // The hint's age counts from the mark set at the top, as the clock has not moved since. One
  // millisecond short of kHintTtlMs it stays; at exactly kHintTtlMs it goes.
  rig.clock->advance(std::chrono::milliseconds(kHintTtlMs - 1));
  bridge.retire_and_reassert();
  EXPECT_TRUE(rig.discovery.lan()->bridge->live.lock()->contains(id_of(1)));
  rig.clock->advance(std::chrono::milliseconds(1));
  bridge.retire_and_reassert();
  EXPECT_FALSE(rig.discovery.lan()->bridge->live.lock()->contains(id_of(1)));
  EXPECT_TRUE(rig.discovery.lan()->bridge->live.lock()->contains(id_of(2)));
  // One call over both passes: the first fed nothing, since lan:1 was on the LAN by then, and the
  // hint without a mark was not taken back.
  EXPECT_EQ(rig.program->bridge, std::vector<std::string>{"lost 1"});
  auto g = rig.discovery.hub()->registry.lock();
  // The row itself is still found; what goes is its address and its LAN lane.
  EXPECT_FALSE(g->expect("lan:1").lan_control_addr);
  EXPECT_FALSE(g->lane_marks("lan:1")[static_cast<std::size_t>(PresenceLane::Lan)].up);
}

}  // namespace
}  // namespace pn::discovery
