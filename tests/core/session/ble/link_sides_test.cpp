// What the Bluetooth LE service reads where it lives, each over fakes of
// the peers service and the program: whether a friend's device may be
// redialled, whose a visible beacon is, the friends a certificate hello is
// checked against, the friend-dial tag the friend's side derives too, and
// the device list's rows.
#include <gtest/gtest.h>

#include <memory>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/crypto/sibling_beacon.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "identity/keystore/identities.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/ble/cert_link_sources.hpp"
#include "session/ble/cert_links.hpp"
#include "session/ble/hub_rows.hpp"
#include "session/ble/link_peers.hpp"
#include "support/fake_peers.hpp"
#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "wires/ble/service.hpp"

namespace pn::ble_service {
namespace {

// Records the calls that carry a device or a handle and answers the rest with nothing. The vectors
// have no lock, so it suits calls made on the test's own thread.
class FakeLinkSidesContext final : public BleContext {
 public:
  void settings_changed() override {}
  std::optional<std::int64_t> background_for_ms() override { return std::nullopt; }
  std::optional<wires::ble::FriendDialMatch> match_friend_tag(const std::string&) override { return std::nullopt; }
  void prove_device_account(const std::string& device, const std::string& account) override {
    proven.emplace_back(device, account);
  }
  void sighting(const std::string& conn, const std::array<std::uint8_t, 8>&, std::int16_t, bool) override {
    sighted.push_back(conn);
  }
  void wire_up(const std::string& device, bool) override { up.push_back(device); }
  void spawn(boost::asio::awaitable<void>) override {}
  std::vector<std::pair<std::string, std::string>> proven;
  std::vector<std::string> sighted, up;
};

// An empty acl means the friend has not narrowed its devices, which the gates below treat as open.
// Tests that need the account key either pass it or set pubkey afterwards.
ContactRecord contact(const std::string& account, ContactLevel level, std::vector<std::string> acl,
                      crypto::PublicKey32 key = {}) {
  ContactRecord r;
  r.account_id = account;
  r.level = level;
  r.pubkey = key;
  r.device_acl = std::move(acl);
  return r;
}

// The order of the members matters: link and sources are built from me, peers, context and rows,
// and rows from hub, so each must be declared after what it takes. No account exists until a test
// calls me.join().
struct Sides {
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::Device me = test::Device::open(dir / "data", dir / "config", clock);
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  std::shared_ptr<FakeLinkSidesContext> context = std::make_shared<FakeLinkSidesContext>();
  std::shared_ptr<unified::UnifiedHub> hub = std::make_shared<unified::UnifiedHub>(clock);
  std::shared_ptr<HubRows> rows = std::make_shared<HubRows>(hub, context, clock);
  LinkPeersOf link{me.identity, peers::views_of(peers), std::make_shared<sm::PeerTransferTable>(clock), rows};
  CertLinkSources sources{me.identity, peers, context, clock};

  // A friend account listing `devices` (each with its key) whose contact is
  // `level` and whose device list names `acl`.
  void friend_with(const std::string& account, ContactLevel level, std::vector<std::string> acl,
                   std::vector<std::pair<std::string, crypto::PublicKey32>> devices = {}) {
    // Fills the three places the fake is asked about: the key of each device, the friend's list of
    // devices and the account's relation. Leaving one out would give a friend that only some
    // lookups know.
    std::vector<std::string> ids;
    for (const auto& [id, key] : devices) {
      ids.push_back(id);
      peers->friend_keys[id] = key;
    }
    peers->friends.emplace_back(account, ids);
    // The relation is a contact even when the level is Blocked, so a refusal has to come from
    // reading the level.
    peers->account_relations[account] = AccountRelation{AccountRelation::Kind::Contact, contact(account, level, acl)};
  }
};

// The same fill always gives the same key. Only the first of the 32 seed bytes is set, the rest
// are zero, and the result is a real public key derived from that seed.
crypto::PublicKey32 key_of(std::uint8_t fill) { return crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{fill}).public_key; }

TEST(BleLinkPeers, AFriendsDeviceIsRedialledOnlyWhileTheFriendsListNamesThisDeviceOrIsEmpty) {
  Sides t;
  const std::string own = t.me.device_id();
  // This device's id stands second in the list, so the gate has to search the whole list and not
  // just its first entry.
  t.friend_with("names-us", ContactLevel::Friend, {"other", own}, {{"d-names", key_of(1)}});
  t.friend_with("omits-us", ContactLevel::Friend, {"other"}, {{"d-omits", key_of(2)}});
  t.friend_with("blocked", ContactLevel::Blocked, {own}, {{"d-blocked", key_of(3)}});
  t.friend_with("no-list", ContactLevel::Friend, {}, {{"d-no-list", key_of(4)}});
  // The blocked friend's list does name this device, so the level outweighs the list. The last
  // device belongs to no friend and stays open: this gate only holds back friends' devices.
  struct Case {
    const char* device;
    bool open;
  } cases[] = {{"d-names", true},   {"d-omits", false},  {"d-blocked", false},
               {"d-no-list", true}, {"no-friends-device", true}};
  for (const auto& c : cases) EXPECT_EQ(t.link.friend_gate_open(c.device), c.open) << c.device;
}

TEST(BleLinkPeers, ABeaconIsAPairedDeviceThenOneOfThisAccountThenAFriendsThenAFriendAnAnnounceNamed) {
  Sides t;
  PairingRecord paired;
  paired.peer_device_pub = key_of(1);
  t.peers->pairings["paired"] = paired;
  t.friend_with("friend", ContactLevel::Friend, {}, {{"friend-dev", key_of(2)}});
  // The paired key is also on a certificate of the roster: the pairing names it.
  t.peers->roster_keys = {{"roster-dup", key_of(1)}, {"sibling", key_of(5)}};
  auto tag = [](std::uint8_t fill) { return wires::ble::visible_tag(key_of(fill)); };
  EXPECT_EQ(t.link.peer_of_beacon(tag(1)), "paired");
  EXPECT_EQ(t.link.peer_of_beacon(tag(5)), "sibling");
  EXPECT_EQ(t.link.peer_of_beacon(tag(2)), "friend-dev");
  // No pairing, roster entry or friend holds this key, and nothing has been announced for it yet.
  // The same tag gets a name further down, once an alias is in place.
  EXPECT_EQ(t.link.peer_of_beacon(tag(3)), std::nullopt);

  // The announce named a device for the tag: taken only when it is a friend's.
  {
    // The registry's lock ends with this block, so it is not held while peer_of_beacon looks up
    // the aliases.
    auto reg = t.hub->registry.lock();
    // Aliases are keyed by the hex form of the tag, not by its raw bytes.
    reg->ble_aliases[encoding::to_hex(tag(3))] = "announced";
    reg->ble_aliases[encoding::to_hex(tag(4))] = "stranger";
  }
  // Only this device gets the friend class. "stranger" has an alias as well but no class, so its
  // tag stays unnamed.
  t.peers->classes["announced"] = peers::PeerClass::Friend;
  EXPECT_EQ(t.link.peer_of_beacon(tag(3)), "announced");
  EXPECT_EQ(t.link.peer_of_beacon(tag(4)), std::nullopt);
}

TEST(BleCertLinkSources, AHelloIsCheckedAgainstTheFriendsKeysAndTheirListsOfThisDevice) {
  Sides t;
  const std::string own = t.me.device_id();
  t.friend_with("f-one", ContactLevel::Friend, {own});
  t.friend_with("f-two", ContactLevel::Friend, {});
  t.friend_with("f-three", ContactLevel::Friend, {"other", "another"});
  t.friend_with("gone", ContactLevel::Blocked, {own});
  // friend_with leaves the account key unset, so it is filled in here through the stored contact.
  // Distinct keys let the comparison below catch a key paired with the wrong account.
  t.peers->account_relations["f-one"].contact->pubkey = key_of(1);
  t.peers->account_relations["f-two"].contact->pubkey = key_of(2);
  t.peers->account_relations["f-three"].contact->pubkey = key_of(3);

  // The vectors are compared in order, so the friends must come back in the order they were added.
  // "gone" is missing because it is blocked, although its list names this device.
  std::vector<std::pair<std::string, crypto::PublicKey32>> expected{
      {"f-one", key_of(1)}, {"f-two", key_of(2)}, {"f-three", key_of(3)}};
  EXPECT_EQ(t.sources.friend_account_keys(), expected);
  // As at the receive gate: a list naming this device or an empty one lets
  // the friend in; one naming only other devices, a block or no contact not.
  struct Case {
    const char* account;
    bool in;
  } cases[] = {{"f-one", true}, {"f-two", true}, {"f-three", false}, {"gone", false}, {"nobody", false}};
  for (const auto& c : cases) EXPECT_EQ(t.sources.friend_acl_names_this_device(c.account), c.in) << c.account;
}

TEST(BleCertLinkSources, TheFriendDialTagIsTheOneTheFriendDerivesForThisDevice) {
  Sides t;
  // Without an account there is no private half to derive a pair key from, so the tag is an error
  // and the two identities are empty.
  ASSERT_FALSE(t.sources.friend_dial_tag(key_of(7))) << "no account yet";
  EXPECT_EQ(t.sources.own_account_id(), std::nullopt);
  EXPECT_EQ(t.sources.hello_identity(), std::nullopt);

  t.me.join(test::seed_of(0x42).span());
  // The same seed as in the join above, so mine is the account's own key pair as the test can
  // compute it.
  const auto mine = crypto::ed25519_from_seed(test::seed_of(0x42).span());
  const auto seed_b = test::seed_of(0x55);
  const auto friend_b = crypto::ed25519_from_seed(seed_b.span());
  EXPECT_EQ(t.sources.own_account_id(), key_id_hex(mine.public_key));
  EXPECT_TRUE(t.sources.hello_identity().has_value());

  // Set before the tag is built, because the epoch derived from the clock goes into the tag. The
  // expectation reads the same unmoved clock and so lands in the same epoch.
  t.clock->set_unix_ms(1'800'000'000'000);
  auto tag = t.sources.friend_dial_tag(friend_b.public_key);
  ASSERT_TRUE(tag) << tag.error().display();
  // The friend derives the same pair key from its side and this device's id.
  auto pair = friend_tag::derive_key(seed_b.span(), mine.public_key);
  ASSERT_TRUE(pair);
  const auto epoch = beacon::epoch_of_unix_ms(t.clock->unix_now_ms());
  // The account key and device id that go in are this device's, the one being dialled from the
  // friend's point of view. Using the friend's own would give a different tag.
  EXPECT_EQ(*tag, encoding::to_hex(friend_tag::build_input(kFriendDialLabel, pair->span(), mine.public_key,
                                                           t.me.device_id(), epoch)));
}

TEST(BleHubRows, ARadioHandleFindsItsRowWhateverItsCaseAndAnUnknownWireDownLeavesEveryRow) {
  Sides t;
  {
    auto reg = t.hub->registry.lock();
    reg->rows["k1"].ble_addr = "AA:BB";
    reg->rows["k1"].ble_token = "tok-1";
    // The second row has an address but no token, so the lookups below have another row to pass
    // over.
    reg->rows["k2"].ble_addr = "CC:DD";
  }
  EXPECT_EQ(t.rows->ble_token("aa:bb"), "tok-1");
  // A trailing colon is enough to miss: the case is ignored, but the handle must otherwise match
  // in full and not just by its start.
  EXPECT_EQ(t.rows->ble_token("AA:BB:"), std::nullopt);
  EXPECT_EQ(t.rows->ble_token("EE:FF"), std::nullopt);
  t.rows->wire_down("nothing-known");
  EXPECT_TRUE(t.hub->registry.lock()->contains("k1"));
}

// Each lookup is first shown to work, so the empty answers afterwards can only come from the two
// resets.
TEST(BleLinkSides, OnceTheProgramsIdentityAndDeviceListAreGoneTheLinkKnowsNoDeviceAndTellsTheListNothing) {
  Sides t;
  t.me.join(test::seed_of(0x42).span());
  ASSERT_TRUE(t.link.own_device_id());
  ASSERT_TRUE(t.sources.own_account_id());
  // The lock is a temporary that ends with the statement, so the next line can take it again.
  t.hub->registry.lock()->rows["k1"].ble_addr = "AA:BB";
  t.hub->registry.lock()->rows["k1"].ble_token = "tok-1";
  ASSERT_EQ(t.rows->ble_token("AA:BB"), "tok-1");

  // The wire may hold these past the program's close.
  t.me.identity.reset();
  // Letting go of the fixture's references is enough to empty the lookups below, so link, sources
  // and rows must not own the identity or the hub. An owning reference in any of them would keep
  // the old answers alive.
  t.hub.reset();
  EXPECT_EQ(t.link.device_key(), std::nullopt);
  EXPECT_EQ(t.link.own_device_id(), std::nullopt);
  EXPECT_EQ(t.sources.own_account_id(), std::nullopt);
  EXPECT_FALSE(t.sources.kex_identity());
  EXPECT_EQ(t.rows->ble_token("AA:BB"), std::nullopt);
  // These two calls return nothing to check. The test is that they come back quietly when there is
  // no list left to update.
  t.rows->wire_down("AA:BB");
  t.rows->row_state("dev", "gone");
}

}  // namespace
}  // namespace pn::ble_service
