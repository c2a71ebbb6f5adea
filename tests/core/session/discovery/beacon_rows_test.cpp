// The beacon rows alone over fakes of the program and of the peers service:
// whose a rotating beacon is (a paired device first, then this account's
// roster, then a friend's listing), what a row learns from it, what an
// unresolved one leaves, and a wire that takes a beacon row over.
#include "session/discovery/beacon_rows.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "identity/keystore/identities.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/unified/hub.hpp"
#include "support/fake_peers.hpp"
#include "support/identity_fixtures.hpp"

namespace pn::discovery {
namespace {

class Program final : public BeaconRowsContext {
 public:
  Result<std::vector<SignedCertBody>> roster_certs() override {
    if (!has_roster) return fail(PnError::no_account());
    return roster;
  }
  std::vector<std::pair<std::string, std::optional<std::array<std::uint8_t, 32>>>> friend_device_keys() override {
    return friends;
  }
  std::optional<std::uint32_t> note_unresolved_beacon(const std::string& token) override {
    unresolved.push_back(token);
    return std::nullopt;
  }
  bool claim_wire_pin_keeper() override { return !std::exchange(keeper_claimed, true); }
  bool has_live_link(const std::string&) override { return false; }
  void spawn(boost::asio::awaitable<void>) override { ++spawned; }

  bool has_roster = true;
  std::vector<SignedCertBody> roster;
  std::vector<std::pair<std::string, std::optional<std::array<std::uint8_t, 32>>>> friends;
  std::vector<std::string> unresolved;
  bool keeper_claimed = false;
  int spawned = 0;
};

struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<unified::UnifiedHub> hub = std::make_shared<unified::UnifiedHub>(clock);
  std::shared_ptr<Program> program = std::make_shared<Program>();
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  BeaconRows rows{program, hub, peers, peers, clock};

  std::optional<UnifiedDevice> row(const std::string& key) {
    auto g = hub->registry.lock();
    if (!g->contains(key)) return std::nullopt;
    return g->expect(key);
  }
};

std::array<std::uint8_t, 8> token_of(const crypto::PublicKey32& key) {
  return *encoding::from_hex_array<8>(ble_visible_alias(key));
}

TEST(BeaconRows, ABeaconIsResolvedByPairingThenRosterThenFriends) {
  const auto paired = crypto::generate_ed25519_keypair().public_key;
  const auto sibling = crypto::generate_ed25519_keypair().public_key;
  const auto retired = crypto::generate_ed25519_keypair().public_key;
  const auto friends = crypto::generate_ed25519_keypair().public_key;
  const auto stranger = crypto::generate_ed25519_keypair().public_key;
  const auto seed = test::seed_of(0x21);

  struct Case {
    const char* what;
    crypto::PublicKey32 key;
    bool visible;
    std::optional<std::string> key_of_row;  // nothing: no row
    std::optional<std::string> name;
    bool paired, own;
  };
  const Case cases[] = {
      {"a paired device, by its record", paired, false, key_id_hex(paired), "Phone", true, true},
      {"this account's device, by its certificate", sibling, false, key_id_hex(sibling), "Desk", false, true},
      {"a retired device is not this account's", retired, false, key_id_hex(retired), std::nullopt, false, false},
      {"a friend's device, by its listed key", friends, false, key_id_hex(friends), std::nullopt, false, false},
      {"a stranger's visible beacon", stranger, true, "ble:" + ble_visible_alias(stranger), std::nullopt, false,
       false},
      {"a stranger's rotating beacon leaves nothing", stranger, false, std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    PairingRecord record;
    record.peer_device_pub = paired;
    record.peer_name = "Phone";
    rig.peers->pairings[key_id_hex(paired)] = record;
    rig.peers->siblings = {key_id_hex(paired)};  // a paired device of this account
    rig.program->roster = {test::make_cert(seed, sibling, "Desk"), test::make_cert(seed, retired, "Old")};
    rig.peers->revoked_ids = {key_id_hex(retired)};
    rig.program->friends = {{key_id_hex(retired), retired}, {key_id_hex(friends), friends}};

    rig.rows.sighting(token_of(c.key), "AA:BB:CC:00:00:01", -50, c.visible);
    if (!c.key_of_row) {
      EXPECT_TRUE(rig.hub->snapshot({}).empty()) << c.what;
      EXPECT_EQ(rig.program->unresolved, std::vector<std::string>{ble_visible_alias(c.key)}) << c.what;
      continue;
    }
    auto row = rig.row(*c.key_of_row);
    ASSERT_TRUE(row) << c.what;
    EXPECT_EQ(row->ble_token, ble_visible_alias(c.key)) << c.what;
    EXPECT_EQ(row->ble_addr, "AA:BB:CC:00:00:01") << c.what;
    EXPECT_EQ(row->display_name, c.name) << c.what;
    EXPECT_EQ(row->paired, c.paired) << c.what;
    EXPECT_EQ(row->same_account, c.own) << c.what;
    EXPECT_TRUE(rig.program->unresolved.empty()) << c.what;
  }
}

TEST(BeaconRows, AJustUnpairedDeviceIsNotShownPairedByItsBeacon) {
  Rig rig;
  const auto key = crypto::generate_ed25519_keypair().public_key;
  PairingRecord record;
  record.peer_device_pub = key;
  rig.peers->pairings[key_id_hex(key)] = record;
  rig.peers->guarded = {key_id_hex(key)};
  rig.rows.sighting(token_of(key), "AA:BB:CC:00:00:01", -50, false);
  ASSERT_TRUE(rig.row(key_id_hex(key)));
  EXPECT_FALSE(rig.row(key_id_hex(key))->paired);
}

TEST(BeaconRows, AWireTakesItsBeaconRowOverAndStartsOneKeeper) {
  Rig rig;
  const auto key = crypto::generate_ed25519_keypair().public_key;
  const std::string tag = ble_visible_alias(key);
  rig.rows.sighting(token_of(key), "AA:BB:CC:00:00:01", -50, true);
  ASSERT_TRUE(rig.row("ble:" + tag));

  PairingRecord record;
  record.peer_device_pub = key;
  rig.peers->pairings[key_id_hex(key)] = record;
  rig.rows.wire_up(key_id_hex(key), false);
  auto row = rig.row("ble:" + tag);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->device_id, key_id_hex(key));
  EXPECT_TRUE(row->paired && row->on_ble);
  EXPECT_EQ(row->link_state, UnifiedLinkState::Connected);
  EXPECT_EQ(rig.hub->snapshot({}).size(), 1u);

  // A sibling its certificate exchange proved is this account's unless retired.
  rig.rows.wire_up(std::string(64, '5'), true);
  EXPECT_TRUE(rig.row(std::string(64, '5'))->same_account);
  rig.peers->revoked_ids = {std::string(64, '6')};
  rig.rows.wire_up(std::string(64, '6'), true);
  EXPECT_FALSE(rig.row(std::string(64, '6'))->same_account);
  EXPECT_EQ(rig.program->spawned, 1);
}

TEST(BeaconRows, ReportsAfterTheListIsGoneChangeNothing) {
  auto clock = std::make_shared<ManualClock>();
  auto hub = std::make_shared<unified::UnifiedHub>(clock);
  auto program = std::make_shared<Program>();
  auto peers = std::make_shared<test::FakePeers>();
  BeaconRows rows{program, hub, peers, peers, clock};
  hub.reset();
  rows.sighting({1, 2, 3, 4, 5, 6, 7, 8}, "AA:BB:CC:00:00:01", -50, false);
  rows.wire_up(std::string(64, '4'), false);
  EXPECT_TRUE(program->unresolved.empty());
  EXPECT_EQ(program->spawned, 0);
}

}  // namespace
}  // namespace pn::discovery
