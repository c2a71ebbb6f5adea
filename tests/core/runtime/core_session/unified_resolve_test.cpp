#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/services/discovery/support/discovery_fixtures.hpp"
#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/nearby_lan/sightings.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/nearby/receive_loop.hpp"
#include "services/discovery/unified/hub.hpp"
#include "support/log_capture.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

struct Notices final : UnifiedDeviceListener {
  std::vector<std::pair<char, std::string>> seen;
  void on_device_appeared(UnifiedDevice d) override { seen.emplace_back('A', d.key); }
  void on_device_updated(UnifiedDevice d) override { seen.emplace_back('U', d.key); }
  void on_device_lost(std::string key) override { seen.emplace_back('L', key); }
};

struct ResolveRig {
  test::SessionFixture f;
  std::shared_ptr<CoreSession> s;
  std::shared_ptr<Notices> notices = std::make_shared<Notices>();
  explicit ResolveRig(std::uint8_t seed = 0x33) {
    f.make_account("desktop", seed);
    s = f.open();
    s->set_unified_listener(notices);
  }
  std::optional<UnifiedDevice> row(const std::string& key) {
    for (auto& r : s->list_unified_devices())
      if (r.key == key) return r;
    return std::nullopt;
  }
};

std::array<std::uint8_t, 8> token_of(const crypto::PublicKey32& key) {
  return *encoding::from_hex_array<8>(discovery::ble_visible_alias(key));
}

TEST(UnifiedResolve, ABeaconRowIsTakenOverByTheWireOfItsPairedDevice) {
  ResolveRig r;
  const auto peer = crypto::generate_ed25519_keypair();
  const std::string id = encoding::to_hex(crypto::sha256(peer.public_key));
  const std::string tag = discovery::ble_visible_alias(peer.public_key);
  unified::resolve_unified_device(*r.s, token_of(peer.public_key), "AA:BB:CC:00:00:01", -50, true);
  ASSERT_TRUE(r.row("ble:" + tag));
  EXPECT_EQ(r.notices->seen.back(), std::make_pair('A', "ble:" + tag));
  unified::resolve_unified_device(*r.s, token_of(peer.public_key), "AA:BB:CC:00:00:01", -50, true);
  EXPECT_EQ(r.notices->seen.size(), 1u);  // the same sighting: no notice
  unified::resolve_unified_device(*r.s, token_of(peer.public_key), "AA:BB:CC:00:00:01", -61, true);
  EXPECT_EQ(r.notices->seen.back(), std::make_pair('U', "ble:" + tag));

  PairingRecord record;
  record.peer_device_pub = peer.public_key;
  record.peer_name = "Peer";
  r.s->pairing->insert_record(id, record);
  unified::on_control_wire_up(r.s, id, false);
  auto row = r.row("ble:" + tag);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->device_id, id);
  EXPECT_TRUE(row->paired);
  EXPECT_FALSE(row->same_account);
  EXPECT_TRUE(row->on_ble);
  EXPECT_EQ(row->link_state, UnifiedLinkState::Connected);
  const auto count = r.notices->seen.size();
  unified::on_control_wire_up(r.s, id, false);
  EXPECT_EQ(r.notices->seen.size(), count);  // already connected with the same flags

  // The beacon of a paired device now resolves to the same row.
  unified::resolve_unified_device(*r.s, token_of(peer.public_key), "AA:BB:CC:00:00:01", -40, false);
  EXPECT_EQ(r.row("ble:" + tag)->rssi, -40);
  EXPECT_EQ(r.s->list_unified_devices().size(), 1u);
}

TEST(UnifiedResolve, AWireToAnUnknownDeviceAndASiblingClaim) {
  ResolveRig r;
  const std::string unknown(64, '4');
  unified::on_control_wire_up(r.s, unknown, false);
  auto row = r.row(unknown);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->link_state, UnifiedLinkState::Connected);
  EXPECT_FALSE(row->same_account);  // the roster check fails for it
  EXPECT_EQ(r.notices->seen.front(), std::make_pair('A', unknown));
  // A sibling the wire's own certificate exchange proved counts as own.
  const std::string sibling(64, '5');
  unified::on_control_wire_up(r.s, sibling, true);
  EXPECT_TRUE(r.row(sibling)->same_account);
  EXPECT_EQ(r.row(sibling)->tier, UnifiedTier::Own);
}

TEST(UnifiedResolve, AnUnresolvedRotatingTokenMakesNoRowAndIsLoggedOncePerMinute) {
  ResolveRig r;
  test::LogCapture logs;
  const std::array<std::uint8_t, 8> token{1, 2, 3, 4, 5, 6, 7, 8};
  const auto lines = [&] { return logs.with_message("dropped an unresolved rotating beacon (no unified row)"); };
  unified::resolve_unified_device(*r.s, token, "AA:00:00:00:00:02", -70, false);
  unified::resolve_unified_device(*r.s, token, "AA:00:00:00:00:02", -70, false);
  r.f.advance(std::chrono::milliseconds(59'999));
  unified::resolve_unified_device(*r.s, token, "AA:00:00:00:00:02", -70, false);
  EXPECT_EQ(lines().size(), 1u);
  r.f.advance(std::chrono::milliseconds(1));
  unified::resolve_unified_device(*r.s, token, "AA:00:00:00:00:02", -70, false);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1].field("suppressed"), "2");
  EXPECT_EQ(lines()[1].field("token"), "01020304");
  EXPECT_TRUE(r.s->list_unified_devices().empty());
  EXPECT_TRUE(r.notices->seen.empty());
}

// ---- the friend LAN mirror ---------------------------------------------------------

struct FriendRig {
  ResolveRig a{0x81};
  ResolveRig b{0x82};
  std::string a_account = a.s->identity_ids()->account_id;
  std::shared_ptr<NearbyDiscoveryListener> forwarder = nearby_routing::make_forwarder(b.s);
  std::vector<std::string> tags;

  FriendRig() {
    const auto contact = [](const crypto::PublicKey32& pub) {
      return VersionedField{nlohmann::ordered_json{{"level", "friend"}, {"pubkey", encoding::base64_encode(pub)}}};
    };
    a.s->contact_store.lock()->fields["contact." + b.s->identity_ids()->account_id] =
        contact(b.s->identity()->account.public_key);
    b.s->contact_store.lock()->fields["contact." + a_account] = contact(a.s->identity()->account.public_key);
    tags = friend_lan::beacon_tokens(*a.s, false);
    // B's nearby scan runs over a fake socket.
    auto clock = b.f.clock;
    b.s->nearby_lan().set_socket_opener([clock]() -> Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> {
      return std::shared_ptr<lan_discovery::DiscoveryTransport>(std::make_shared<test::FakeTransport>(clock));
    });
  }
  NearbyDevice sighting(std::string id, std::string addr) {
    return NearbyDevice{std::move(id), "A", "desktop", std::string(64, 'a'), std::move(addr), std::nullopt, tags};
  }
};

TEST(FriendLanMirror, TwoDevicesOfOneFriendKeepItsAccountRowUntilBothAreLost) {
  FriendRig r;
  ASSERT_EQ(r.tags.size(), 1u);
  const std::string d1(64, '1'), d2(64, '2');
  r.forwarder->on_device_appeared(r.sighting(d1, "192.168.1.5:53318"));
  r.forwarder->on_device_appeared(r.sighting(d2, "192.168.1.6:53318"));
  const std::string key = "friend:" + r.a_account;
  ASSERT_TRUE(r.b.row(key) && r.b.row(key)->on_lan);
  r.forwarder->on_device_lost(d1);
  EXPECT_TRUE(r.b.row(key)->on_lan);
  r.forwarder->on_device_lost(d2);
  auto after = r.b.row(key);
  EXPECT_TRUE(!after || !after->on_lan);
}

TEST(FriendLanMirror, AHeldSightingComesBackAtTheRefeedAndGoesWithTheFriendship) {
  FriendRig r;
  const std::string d1(64, '1');
  (*r.b.s->friend_device_ids.lock())[r.a_account] = {FriendDevice{d1, std::nullopt}};
  ASSERT_TRUE(nearby_routing::start_discovery(r.b.s, nullptr));
  r.forwarder->on_device_appeared(r.sighting(d1, "192.168.1.5:53318"));
  auto row = r.b.row(d1);
  ASSERT_TRUE(row && row->on_lan);
  EXPECT_EQ(row->tier, UnifiedTier::Friend);
  EXPECT_EQ(row->friend_account_id, r.a_account);

  // The list lost the row; the next pass feeds the held sighting again.
  {
    auto g = r.b.s->unified_hub->registry.lock();
    g->remove_entry(d1, r.b.f.clock->monotonic_ms());
  }
  ASSERT_FALSE(r.b.row(d1));
  r.b.s->lan_sightings().refeed_pass();
  row = r.b.row(d1);
  ASSERT_TRUE(row && row->on_lan);
  EXPECT_EQ(row->lan_control_addr, "192.168.1.5:53318");

  // Unfriended: the next pass forgets the sighting and its LAN presence.
  r.b.s->contact_store.lock()->fields["contact." + r.a_account] =
      VersionedField{nlohmann::ordered_json{{"level", "removed"}}};
  r.b.s->lan_sightings().refeed_pass();
  row = r.b.row(d1);
  EXPECT_TRUE(!row || !row->on_lan);
  EXPECT_TRUE(r.b.s->nearby_lan().friend_sightings().empty());

  // Stopping the scan empties the mirror at once.
  r.b.s->lan_sightings().record_friend_sighting(r.a_account, r.sighting(std::string(64, '3'), "192.168.1.7:53318"));
  ASSERT_FALSE(r.b.s->nearby_lan().friend_sightings().empty());
  nearby_routing::stop_discovery(*r.b.s);
  EXPECT_TRUE(r.b.s->nearby_lan().friend_sightings().empty());
  EXPECT_FALSE(r.b.s->nearby_lan().is_discovering());
}

}  // namespace
}  // namespace pn
