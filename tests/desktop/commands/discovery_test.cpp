/*
 * Runs the device-list and peer-phase commands through a harness and checks both their direct
 * replies and the events the recording app collects. A core opened from a session fixture goes
 * into the harness's session slot before any command that needs one. The tests then prod the
 * roster, the device registry, the peer-wifi listeners and the phase table by hand and look at
 * which events come out, in what order and how often. The peer-wifi and phase listeners are set
 * through free functions, not on a core, so the tests that install them clear them before ending.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "events/unified_device_listener.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/nearby_lan/sightings.hpp"
#include "services/discovery/unified/hub.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"

namespace pn::desktop {
namespace {

using test::Harness;

const Json kNotInitialised = test::desktop_error("Internal", "core not initialised (call new_core first)");

// Waits (bounded) until the app has recorded at least `n` events named `name`.
std::vector<test::RecordedEvent> wait_for(test::RecordingApp& app, std::string_view name, std::size_t n) {
  // A steady clock keeps the 20 s bound unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<test::RecordedEvent> hits;
    for (auto& e : app.events())
      if (e.name == name) hits.push_back(e);
    // On timeout the events seen so far are returned, so a caller has to check the size itself.
    // With `n` of 0 the first pass returns at once, which makes it a plain count; the result may
    // also hold more than `n`.
    if (hits.size() >= n || std::chrono::steady_clock::now() > deadline) return hits;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The listener the core's device registry delivers its changes to.
std::shared_ptr<pn::UnifiedDeviceListener> registry_listener(CoreSession& core) {
  // The lock is a temporary that lasts until the pointer has been copied out, so callers compare
  // the copy without holding it.
  return *core.unified_hub->listener.lock();
}

TEST(DeviceListCommands, BeforeNewCoreEachFailsAndInstallsNothing) {
  Harness h;
  for (auto name : {"register_unified_listeners", "register_peer_phase_listener", "list_unified_devices"}) {
    auto r = h.call(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, kNotInitialised) << name;
  }
  // An error reply alone is not enough: the listener slots must still be empty, or a failed
  // registration would leave something behind.
  EXPECT_EQ(*h.state().unified_device_listener.lock(), nullptr);
  EXPECT_EQ(*h.state().roster_change_listener.lock(), nullptr);
}

TEST(DeviceListCommands, RegisteringTwiceLeavesOneListenerOfEachKind) {
  pn::test::SessionFixture f;
  f.make_account();
  auto core = f.open();
  Harness h;
  *h.state().session.lock() = core;
  ASSERT_EQ(h.call("register_unified_listeners").value, Json(nullptr));
  // Holding `first` keeps the first listener alive, so the second cannot be allocated at the same
  // address and the inequality below means a new object.
  auto first = registry_listener(*core);
  ASSERT_EQ(h.call("register_unified_listeners").value, Json(nullptr));
  ASSERT_NE(registry_listener(*core), nullptr);
  EXPECT_NE(registry_listener(*core), first);
  // The application state and the registry must share the same listener object, not hold one each.
  EXPECT_EQ(*h.state().unified_device_listener.lock(), registry_listener(*core));
  EXPECT_NE(*h.state().roster_change_listener.lock(), nullptr);
  EXPECT_NE(core->pairing->unified_hook->get(), nullptr);

  // Each source fires once after two registrations. An exact list of four names shows that the
  // replaced listeners no longer deliver, since a leftover one would add a duplicate.
  core->roster_service().roster_changed();
  registry_listener(*core)->on_device_lost("k");
  platform::peer_wifi::link_listener()->on_capabilities_changed();
  platform::peer_wifi::consent_listener()->on_consent_request("s", "p");
  std::vector<std::string> names;
  for (const auto& e : h.app->events()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"onRosterUpdated", "onUnifiedDeviceLost",
                                             "onPeerWifiCapabilitiesChanged", "onPeerWifiConsentRequest"}));
  // These would otherwise stay installed after this test's harness is gone.
  platform::peer_wifi::set_link_listener(nullptr);
  platform::peer_wifi::set_consent_listener(nullptr);
}

TEST(DeviceListCommands, TheListIsEmptyOnAFreshCoreAndOtherwiseTheRowsAsTheRegistryHoldsThem) {
  pn::test::SessionFixture f;
  Harness h;
  *h.state().session.lock() = f.open();
  EXPECT_EQ(h.call("list_unified_devices").value, Json::array());

  // A stranger's LAN announce and a beacon, as the scans report them.
  pn::test::SessionFixture g;
  auto core = g.open();
  const std::string stranger(64, 'a');
  const NearbyDevice announce{stranger, "Desk", "desktop", std::string(64, 'e'), "192.168.1.66:53318"};
  core->lan_sightings().on_lan_sighting(announce, std::nullopt, sightings::Origin::Announce);
  // The eight token bytes become the row's key as two hex digits each: 1, 2, ... 8 gives
  // `ble:0102030405060708`.
  unified::resolve_unified_device(*core, {1, 2, 3, 4, 5, 6, 7, 8}, "AA:BB:CC:00:00:01", 0, true);
  Harness h2;
  *h2.state().session.lock() = core;
  const Json rows = h2.call("list_unified_devices").value;
  ASSERT_EQ(rows.size(), 2u);
  // Rows are looked up by key so that the test does not depend on their order.
  const auto row = [&](const std::string& key) {
    for (const auto& r : rows)
      if (r["key"] == key) return r;
    return Json();
  };
  // Comparing the dumped text fixes the field order as well as the values, and shows that absent
  // values are sent as null instead of being left out.
  EXPECT_EQ(row(stranger).dump(), R"({"key":")" + stranger + R"(","device_id":")" + stranger +
                                      R"(","display_name":"Desk","device_type":"desktop","on_lan":true,"on_ble":false,"on_server":false,)"
                                      R"("lan_control_addr":"192.168.1.66:53318","lan_proven_at_ms":null,"ble_addr":null,"ble_token":null,"paired":false,"same_account":false,)"
                                      R"("rssi":null,"tier":"stranger","link_state":"reachable","failed_reason":null,"friend_account_id":null})");
  const Json beacon = row("ble:0102030405060708");
  // A signal strength of 0 is a real reading and must stay 0; the LAN-only row above has null
  // there.
  EXPECT_EQ(beacon["rssi"], 0);
  EXPECT_EQ(beacon["on_ble"], true);
}

TEST(PeerPhaseCommand, ReplaysEachPeersFurthestPhaseThenDeliversLiveChangesThroughOneForwarder) {
  pn::test::SessionFixture f;
  auto core = f.open();
  Harness h;
  *h.state().session.lock() = core;
  using State = sm::PeerTransferTable::State;
  // peer-b gets two entries and is replayed once, with awaiting-consent, the further of the two.
  // peer-a's DecidingPath is reported as "negotiating".
  auto a1 = sm::arm(core->peer_transfers, "peer-b", sm::TransferRole::Sender, "s1", State::Negotiating);
  auto a2 = sm::arm(core->peer_transfers, "peer-b", sm::TransferRole::Receiver, "s2", State::AwaitingConsent);
  auto a3 = sm::arm(core->peer_transfers, "peer-a", sm::TransferRole::Sender, "s3", State::DecidingPath);
  // Replayed events must take fresh generations: both are checked to lie above this number, and
  // the second above the first.
  const std::uint64_t before = sm::next_phase_generation();

  ASSERT_EQ(h.call("register_peer_phase_listener").value, Json(nullptr));
  auto replay = wait_for(*h.app, "onPeerTransferPhase", 2);
  ASSERT_EQ(replay.size(), 2u);
  auto p0 = Json::parse(replay[0].payload), p1 = Json::parse(replay[1].payload);
  // peer-a comes first although it was armed last.
  EXPECT_EQ(p0["peer_device_id"], "peer-a");
  EXPECT_EQ(p0["phase"], "negotiating");
  EXPECT_EQ(p1["peer_device_id"], "peer-b");
  EXPECT_EQ(p1["phase"], "awaiting-consent");
  EXPECT_GT(p0["generation"].get<std::uint64_t>(), before);
  EXPECT_GT(p1["generation"].get<std::uint64_t>(), p0["generation"].get<std::uint64_t>());
  // Searching the raw text proves that the key is missing altogether; a parsed lookup could not
  // tell that from null so plainly.
  EXPECT_EQ(replay[0].payload.find("\"lane\""), std::string::npos);

  // A second registration replays again; afterwards one change is one event.
  ASSERT_EQ(h.call("register_peer_phase_listener").value, Json(nullptr));
  // The app's record is cumulative: two events from the first replay plus two from this one.
  ASSERT_EQ(wait_for(*h.app, "onPeerTransferPhase", 4).size(), 4u);
  a3.set();
  auto live = wait_for(*h.app, "onPeerTransferPhase", 5);
  ASSERT_EQ(live.size(), 5u);
  EXPECT_EQ(Json::parse(live[4].payload)["phase"], "active");
  sm::publish_link_state("peer-c", "Unproven");
  // An unknown state name produces no event, so three publishes give two: "up-auth" on the ble
  // lane, then "abandoned".
  sm::publish_link_state("peer-c", "no-such-state");
  sm::publish_link_state("peer-c", "Abandoned");
  auto links = wait_for(*h.app, "onPeerLinkState", 2);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(Json::parse(links[0].payload)["phase"], "up-auth");
  EXPECT_EQ(Json::parse(links[0].payload)["lane"], "ble");
  EXPECT_EQ(Json::parse(links[1].payload)["phase"], "abandoned");
  // A last change as a marker: once it is in, every earlier event is, and
  // nothing came twice.
  auto marker = sm::arm(core->peer_transfers, "peer-z", sm::TransferRole::Sender, "s9");
  // Four replayed events, one for `a3` and one for the marker make six; a forwarder left from the
  // first registration would push the count higher.
  ASSERT_EQ(wait_for(*h.app, "onPeerTransferPhase", 6).size(), 6u);
  EXPECT_EQ(wait_for(*h.app, "onPeerLinkState", 0).size(), 2u);
  sm::set_phase_listener(std::nullopt);
}

}  // namespace
}  // namespace pn::desktop
