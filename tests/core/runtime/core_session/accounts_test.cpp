#include <gtest/gtest.h>

#include "support/ble_fakes.hpp"
#include "wires/ble/service.hpp"
#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/nearby_lan/sightings.hpp"
#include "services/discovery/engine/unified_devices/registry.hpp"
#include "services/discovery/unified/hub.hpp"
#include "support/failing_storage.hpp"
#include "support/log_capture.hpp"
#include "session/revocation/revocation_service.hpp"
#include "session/offers/offer_service.hpp"
#include "session/signal/signal_service.hpp"
#include "support/session_fixture.hpp"
#include "session/account/account_service.hpp"
#include "session/account_server/account_server.hpp"
#include "session/peers/peers_service.hpp"

namespace pn {
namespace {

using test::SessionFixture;

// A device of the test account (seed 0x42) with a fresh key, in the roster.
std::string add_sibling(CoreSession& s, std::string name, std::optional<crypto::Ed25519KeyPair> key = std::nullopt) {
  // A caller passes its own key when the test depends on the resulting id, such as its first
  // digit; otherwise a random key will do.
  const auto k = key ? *key : crypto::generate_ed25519_keypair();
  const auto seed = test::seed_of(0x42);
  // The certificate is signed with the seed of the test account, which is what makes the new
  // device a sibling and not a stranger.
  auto cert = test::make_cert(seed.span(), k.public_key, std::move(name));
  auto roster = s.roster_service().store();
  EXPECT_TRUE(roster);
  EXPECT_TRUE((*roster)->add_cert(cert.body, cert.sig, 1, 1'000));
  return key_id_hex(k.public_key);
}

// A key whose device id begins with the given hex digit.
crypto::Ed25519KeyPair key_with_id_prefix(char first) {
  // Keys are drawn until one fits, about 16 tries on average for one hex digit. A character that
  // key_id_hex never produces would keep this loop running for ever.
  for (;;) {
    auto k = crypto::generate_ed25519_keypair();
    if (key_id_hex(k.public_key).front() == first) return k;
  }
}

// Reports whatever the test last wrote to up, so a dropped connection is one assignment and needs
// no network.
struct Client final : SignalClient {
  bool registered() const override { return up; }
  bool up = true;
};

// Keeps each list it is given and not just the latest, so a test can tell one notice from two.
struct Listener final : RosterListener {
  void on_roster_updated(std::vector<DeviceCert> d) override { lists.push_back(std::move(d)); }
  void on_account_revoked(std::string, std::string) override {}
  std::vector<std::vector<DeviceCert>> lists;
};

TEST(RosterVerbs, TheDeviceListPutsThisDeviceFirstThenTheOthersById) {
  SessionFixture f;
  f.make_account();
  auto s = f.open();
  // The sibling with the higher id is added first, so a list in insertion order would fail the
  // checks below.
  const std::string b = add_sibling(*s, "b", key_with_id_prefix('b'));
  const std::string a = add_sibling(*s, "a", key_with_id_prefix('a'));
  auto ids = s->roster_service().cert_ids();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].first, *s->identity_manager().device_id());
  EXPECT_EQ(ids[1].first, a);
  EXPECT_EQ(ids[2].first, b);
  EXPECT_EQ(s->peers().sibling_device_ids(), (std::vector<std::string>{a, b}));
  // Only a sibling passes this check. This device's own id is refused although it is in the
  // roster, and an id outside the roster fails as UnknownDevice.
  EXPECT_TRUE(s->peers().check_own_device(a));
  EXPECT_FALSE(s->peers().check_own_device(ids[0].first));
  EXPECT_EQ(s->peers().check_own_device(std::string(64, '9')).error().kind(), ErrorKind::UnknownDevice);
}

TEST(RosterVerbs, WithoutAnIdentityNoListenerIsCalled) {
  SessionFixture f;
  auto s = f.open();
  auto listener = std::make_shared<Listener>();
  s->roster_service().set_listener(listener);
  // Without an account there is no list to hand out, so the call returns without a notice, while
  // snapshot reports the reason as NoAccount.
  s->roster_service().roster_changed();
  EXPECT_TRUE(listener->lists.empty());
  EXPECT_EQ(s->roster_service().snapshot().error().kind(), ErrorKind::NoAccount);
}

TEST(RosterVerbs, RelayPresenceFollowsTheServerReport) {
  SessionFixture f;
  f.make_account();
  auto s = f.open();
  const std::string a = add_sibling(*s, "a");
  const std::string b = add_sibling(*s, "b");
  const std::string self = *s->identity_manager().device_id();
  auto client = std::make_shared<Client>();
  // The relay lane of each device's row; none without a row.
  auto on_server = [&] {
    // A map keeps two cases apart: a device whose row says offline maps to false, and a device
    // without a row is missing.
    std::map<std::string, bool> lanes;
    for (const auto& row : s->list_unified_devices())
      if (row.device_id) lanes[*row.device_id] = row.on_server;
    return lanes;
  };
  // Sibling a is seen through its account advert; b has no row yet.
  ASSERT_TRUE(s->lan_sightings().on_bridge_sighting(
      a, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9),
      sightings::Origin::AccountAdvert));
  // The sighting alone creates a's row with the relay lane off; being in the roster gives b no
  // row.
  ASSERT_EQ(on_server(), (std::map<std::string, bool>{{a, false}}));

  // No client, no set: nothing is touched.
  s->signal_service()->reconcile_same_account_presence();
  EXPECT_EQ(on_server(), (std::map<std::string, bool>{{a, false}}));

  // A registered client and no set yet: devices with a row go online.
  s->signal_service()->publish_client(client);
  s->signal_service()->reconcile_same_account_presence();
  EXPECT_EQ(on_server(), (std::map<std::string, bool>{{a, true}}));

  // A set: every roster device follows it (an offline one gets no row).
  s->signal_service()->replace_same_account_online(std::set<std::string>{b});
  // The set holds only b, so a falls from true back to false, and b gets its first row because it
  // is online.
  s->signal_service()->reconcile_same_account_presence();
  EXPECT_EQ(on_server(), (std::map<std::string, bool>{{a, false}, {b, true}}));
  EXPECT_FALSE(on_server().contains(self));

  // The connection dropped: the set counts until the last heartbeat is 61 s old.
  client->up = false;
  // The client is still published, but one that is not registered is not handed out. From here on
  // the reconcile has only the stored set and the heartbeat age to go by.
  EXPECT_FALSE(s->signal_service()->signal_client());
  s->link_book().set_last_heartbeat_s(f.clock->unix_now_ms() / 1000 - 60);
  s->signal_service()->reconcile_same_account_presence();
  EXPECT_TRUE(on_server().at(b));
  s->link_book().set_last_heartbeat_s(f.clock->unix_now_ms() / 1000 - 61);
  s->signal_service()->reconcile_same_account_presence();
  // Reading with at would throw if b's row had gone, so this also checks that a stale set turns
  // the lane off and leaves the row in place.
  EXPECT_FALSE(on_server().at(b));

  // The roster listener gets the list, after a reconcile.
  auto listener = std::make_shared<Listener>();
  s->roster_service().set_listener(listener);
  s->roster_service().roster_changed();
  ASSERT_EQ(listener->lists.size(), 1u);
  // Three entries: this device and its siblings a and b.
  EXPECT_EQ(listener->lists[0].size(), 3u);
}

TEST(PeerLookups, TheAccountOfADevice) {
  SessionFixture f;
  f.make_account();
  auto s = f.open();
  const std::string sibling = add_sibling(*s, "sib");
  const std::string account = s->identity_ids()->account_id;
  // Letters such as p, x and z are not hex digits, so these made-up ids can never equal the id of
  // a real key.
  const std::string friend_dev(64, 'f');
  const std::string proven_dev(64, 'p');
  const std::string both(64, 'b');
  // The id in both is listed under a friend here and under another account in the proven map
  // below, so the lookup has to choose between two answers.
  s->friend_device_ids.lock()->insert_or_assign("friend-acct", std::vector<FriendDevice>{{friend_dev, {}}, {both, {}}});
  s->friend_device_ids.lock()->insert_or_assign("blocked-acct", std::vector<FriendDevice>{{std::string(64, 'x'), {}}});
  s->proven_device_accounts.lock()->insert(proven_dev, "proven-acct");
  s->proven_device_accounts.lock()->insert(both, "other-acct");
  // The device of blocked-acct is in the friend list like any other; this contact level alone
  // keeps the lookup from naming its account.
  s->contact_store.lock()->fields["contact.blocked-acct"] =
      VersionedField{nlohmann::ordered_json{{"level", "blocked"}}, 1, 1, "w"};

  EXPECT_EQ(s->peers().account_of_device(sibling), account);
  EXPECT_EQ(s->peers().account_of_device(friend_dev), "friend-acct");
  EXPECT_EQ(s->peers().account_of_device(proven_dev), "proven-acct");
  EXPECT_EQ(s->peers().account_of_device(both), "friend-acct");  // the friend list comes first
  EXPECT_FALSE(s->peers().account_of_device(std::string(64, 'x')));
  EXPECT_FALSE(s->peers().account_of_device(""));
  EXPECT_FALSE(s->peers().account_of_device(std::string(64, 'z')));
}

TEST(PeerLookups, UnpairedPeersAndFreshLanAddresses) {
  SessionFixture f;
  auto s = f.open();
  const std::string paired(64, 'a');
  s->pairing->insert_record(paired, PairingRecord{});
  s->pairing->unpaired_guard.lock()->insert(std::string(64, 'u'));
  // The guard decides the text: an id in it is told to pair again, while an id outside it gets the
  // plain unknown-device error, here even with a pairing record.
  EXPECT_EQ(s->peers().unpaired_peer_error(std::string(64, 'u')),
            PnError::protocol("pairing with this device is no longer valid — pair again"));
  EXPECT_EQ(s->peers().unpaired_peer_error(paired), PnError::unknown_device(paired));

  const std::int64_t now = f.clock->unix_now_ms();
  // The entry is stamped 120 000 ms in the past, exactly at the age limit, and still counts. The 1
  // ms advance at the end of the test takes it over.
  s->remember_lan_address(paired, boost::asio::ip::make_address("192.168.1.9"), now - 120'000);
  // A device unpaired since it was seen: its entry stays, its address is not handed out.
  s->pairing->insert_record(std::string(64, 's'), PairingRecord{});
  s->remember_lan_address(std::string(64, 's'), boost::asio::ip::make_address("192.168.1.7"), now);
  // Only the pairing record is erased. The address is fresh, so the refusal below comes from the
  // missing pairing and not from age.
  s->pairing->records.lock()->erase(std::string(64, 's'));
  auto addr = s->peers().lan_data_addr(paired);
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->address().to_string(), "192.168.1.9");
  EXPECT_EQ(addr->port(), 53317);  // the data plane's port
  EXPECT_FALSE(s->peers().lan_data_addr(std::string(64, 's')));  // a stranger
  f.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(s->peers().lan_data_addr(paired));  // 120 001 ms
}

TEST(IdentityCopies, AZeroAccountSeedIsNoIdentity) {
  SessionFixture f;
  auto s = f.open();
  EXPECT_FALSE(s->identity());
  EXPECT_FALSE(s->identity_ids());
  // Both references to the first session are dropped before the account is made, so that the next
  // open builds a session that finds it.
  f.session.reset();
  s.reset();
  f.make_account();
  s = f.open();
  auto ids = s->identity_ids();
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->device_id, *s->identity_manager().device_id());
  EXPECT_EQ(ids->account_id, *s->identity_manager().account_id());
}

// ---- server roster refresh --------------------------------------------------------

struct FakeServer final : AccountServer {
  Status check_client() override { return check; }
  // The call is counted before the error is looked at, so a failed fetch counts too, and a count
  // of 0 proves that no request got this far.
  boost::asio::awaitable<ServerResult<VerifiedRoster>> fetch_verified_roster(DeviceCredentials c,
                                                                            std::array<std::uint8_t, 32>) override {
    ++fetches;
    asked_by = c.device_id;
    if (error) co_return std::unexpected(*error);
    co_return roster;
  }
  boost::asio::awaitable<ServerResult<SyncedFieldMap>> field_sync_pass(std::string, std::string, crypto::SecretKey32,
                                                                      SyncedFieldMap in, std::int64_t) override {
    ++passes;
    if (error) co_return std::unexpected(*error);
    // The server's fields are laid over the caller's: for the same key the server's entry wins,
    // and the caller's other entries are returned as they came.
    for (auto& [k, v] : fields) in[k] = v;
    co_return in;
  }
  // A default Status means success. It answers check_client alone, while error, once set, makes
  // both the fetch and the sync pass fail.
  Status check;
  VerifiedRoster roster;
  SyncedFieldMap fields;
  std::optional<ServerApiError> error;
  int fetches = 0, passes = 0;
  std::string asked_by;
};

// Opens a session with an account, a fake server and a listener, so each test only has to fill in
// the server's roster and call the refresh.
class RosterRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    f.make_account();
    auto o = f.options();
    o.neighbours.account_server = server;
    s = f.open(o);
    // The link is stored as registered under this session's own account id, the case in which a
    // refresh folds the roster in. The old username lets a test see it replaced.
    LinkState link;
    link.registered = true;
    link.account_id = s->identity_ids()->account_id;
    link.username = "before";
    ASSERT_TRUE(s->link_book().change([&](LinkState& l) {
      l = link;
      return true;
    }));
    listener = std::make_shared<Listener>();
    s->roster_service().set_listener(listener);
  }
  // Declared first and so destroyed last: the session handle s, opened through the fixture, is
  // released before it.
  SessionFixture f;
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<Listener> listener;
  std::shared_ptr<CoreSession> s;
  // A device the BLE auto-reconnect would redial; a teardown forgets it.
  void redialled(const std::string& id) { s->ble_control->remember_peer(id, "AA"); }
  // A missing reconnect row is read as a teardown, so the answer means something only after
  // redialled has put a row there.
  bool torn_down(const std::string& id) { return !s->ble_control->reconnect_row(id); }
};

TEST_F(RosterRefresh, FoldsTheRosterAndTearsDownANewRevocationOnce) {
  const std::string gone(64, 'c');
  server->roster.version = 9;
  server->roster.revocations = {{"acct", gone, 1, 9}};
  // The type sorts these entries: the two emails become the link's handles, the one flagged true
  // becomes the primary, and the username entry goes to link.username and stays out of the
  // handles.
  server->roster.handles = {{"me@x", "email", false}, {"main@x", "email", true}, {"user", "username", false}};
  redialled(gone);
  test::LogCapture logs;
  auto r = s->account().refresh_server_roster();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(server->asked_by, *s->identity_manager().device_id());
  EXPECT_TRUE(torn_down(gone));
  // The log line is counted as well as the missing row, because a second teardown in the same
  // refresh would not show in the row.
  EXPECT_EQ(logs.with_message("revoked device torn down: auto-reconnect forgotten, control wire dropped").size(), 1u);
  const LinkState link = s->account_server_service().status();
  EXPECT_EQ(link.roster_version, 9);
  EXPECT_EQ(link.handles, (std::vector<std::string>{"me@x", "main@x"}));
  EXPECT_EQ(link.primary, "main@x");
  EXPECT_EQ(link.username, "user");
  EXPECT_EQ(link.revoked_device_ids, std::vector<std::string>{gone});
  EXPECT_EQ(listener->lists.size(), 1u);
  EXPECT_TRUE(s->revocations().revoked().contains(gone));

  // The same roster again: nothing more.
  redialled(gone);
  // The reconnect row was put back just before, so another teardown would remove it. Its survival
  // shows that a revocation already known is not acted on again.
  ASSERT_TRUE(s->account().refresh_server_roster());
  EXPECT_FALSE(torn_down(gone));
  EXPECT_EQ(listener->lists.size(), 1u);
}

TEST_F(RosterRefresh, ThePagesListShowsARevokedSiblingAsAStranger) {
  auto sib = test::Device::open(f.dir / "sib", f.dir / "sib-config", f.clock);
  // The sibling joins with the account's own seed, so its certificate is valid and only the
  // revocation can turn it into a stranger.
  sib.join(test::seed_of(0x42).span(), "sib");
  auto cert = sib.identity->self_cert().value();
  ASSERT_TRUE((*s->roster_service().store())->add_cert(cert.body, cert.sig, 1, f.clock->unix_now_ms()));
  const std::string sib_id = sib.device_id();
  ASSERT_TRUE(s->lan_sightings().on_bridge_sighting(
      sib_id, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.168.1.5"), 53318),
      sightings::Origin::AccountAdvert));
  server->roster.version = 9;
  server->roster.revocations = {{"acct", sib_id, 1, 9}};
  ASSERT_TRUE(s->account().refresh_server_roster());
  ASSERT_TRUE(s->revocations().revoked().contains(sib_id));
  // What the page's list command reads.
  const auto rows = s->unified_devices()->snapshot();
  auto it = std::find_if(rows.begin(), rows.end(), [&](const UnifiedDevice& r) { return r.device_id == sib_id; });
  ASSERT_NE(it, rows.end());
  // The stored row still says same account, as the end of this test checks. The revocation is
  // applied to the copy that snapshot returns, so code that reads the registry directly does not
  // see it.
  EXPECT_FALSE(it->same_account);
  EXPECT_EQ(it->tier, UnifiedTier::Stranger);
  // The registry keeps its own values.
  auto g = s->unified_hub->registry.lock();
  // Rows are not looked up by device id directly: device_aliases gives the row's key first, and at
  // throws if the device has none.
  const auto* held = g->find(g->device_aliases.at(sib_id));
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->same_account);
}

TEST_F(RosterRefresh, ARevocationMidTransferWaitsForTheTransferToEnd) {
  const std::string busy(64, 'd');
  server->roster.revocations = {{"acct", busy, 1, 2}};
  redialled(busy);
  // The armed transfer lives in an optional so that the test can end it at a chosen moment by
  // resetting it.
  auto transfer = std::make_optional(sm::arm(s->peer_transfers, busy, sm::TransferRole::Receiver, std::string(32, '1')));
  test::LogCapture logs;
  ASSERT_TRUE(s->account().refresh_server_roster());
  auto warned = logs.with_message(
      "device REVOKED mid-transfer — the running transfer finishes, then the wire is torn down (d-0cbbvk)");
  ASSERT_EQ(warned.size(), 1u);
  // The log shortens the peer to its first 16 characters, here from an id of 64.
  EXPECT_EQ(warned[0].field("peer"), std::string(16, 'd'));
  EXPECT_FALSE(torn_down(busy));
  // Releasing while the transfer still runs must not tear the device down or forget it; the same
  // call does the work once the transfer has ended.
  s->revocations().release_deferred();
  EXPECT_FALSE(torn_down(busy));
  transfer.reset();  // the transfer ends
  s->revocations().release_deferred();
  EXPECT_TRUE(torn_down(busy));
  EXPECT_TRUE(s->revocations().deferred().empty());
}

TEST_F(RosterRefresh, AnotherAccountsLinkOrAFailureChangesNothing) {
  // This link names another account, so the roster fetched for this one must not be folded into
  // it.
  LinkState foreign;
  foreign.account_id = "someone else";
  ASSERT_TRUE(s->link_book().change([&](LinkState& l) {
    l = foreign;
    return true;
  }));
  server->roster.revocations = {{"acct", std::string(64, 'e'), 1, 2}};
  redialled(std::string(64, 'e'));
  const std::string before = f.read_file("server_link.json");
  // The refresh still reports success. That nothing happened shows in the unchanged file and in
  // the reconnect row, which outlives a revocation of that very device.
  ASSERT_TRUE(s->account().refresh_server_roster());
  EXPECT_EQ(f.read_file("server_link.json"), before);
  EXPECT_FALSE(torn_down(std::string(64, 'e')));

  // The link still names the other account at this point, yet the transport error comes back, so
  // the server is asked whatever the link says.
  server->error = ServerApiError{ServerApiError::Kind::Transport, "connection refused"};
  auto r = s->account().refresh_server_roster();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Transport);
}

// Both calls need an identity and fail as NoAccount without one; the counters at 0 show that they
// stop before reaching the server.
TEST(RosterRefreshWithoutIdentity, IsNoAccountBeforeAnyTraffic) {
  SessionFixture f;
  auto server = std::make_shared<FakeServer>();
  auto o = f.options();
  o.neighbours.account_server = server;
  auto s = f.open(o);
  EXPECT_EQ(s->account().refresh_server_roster().error().kind(), ErrorKind::NoAccount);
  EXPECT_EQ(server->fetches, 0);
  EXPECT_EQ(s->account().collect_device_keys({}).error().kind(), ErrorKind::NoAccount);
  EXPECT_EQ(server->passes, 0);
}

TEST(DeviceRemoval, CollectsKeysOnlyAsTheirDevicesPublishedThem) {
  SessionFixture f;
  f.make_account();
  auto server = std::make_shared<FakeServer>();
  auto o = f.options();
  o.neighbours.account_server = server;
  auto s = f.open(o);
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  const std::string good = encoding::base64_encode(key);
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), e(64, 'e');
  // A field counts when the device named in its key also wrote it and its value decodes to 32
  // bytes. So a passes, b was written by a, c holds 31 bytes, d holds a number instead of text,
  // and e is well formed but was not asked for.
  server->fields = {
      {"x25519." + a, {a, good}},
      {"x25519." + b, {a, good}},  // written by another device
      {"x25519." + c, {c, encoding::base64_encode(std::vector<std::uint8_t>(31, 1))}},
      {"x25519." + d, {d, 5}},
      {"x25519." + e, {e, good}},  // not wanted
      {"x25519.", {"", good}},
  };
  auto keys = s->account().collect_device_keys({a, b, c, d});
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at(a), key);
  EXPECT_TRUE(s->account().collect_device_keys({})->empty());
  // Two passes for two calls: asking for no device at all still runs a sync pass and returns an
  // empty map.
  EXPECT_EQ(server->passes, 2);

  // A client that fails its own check ends the collection, and the caller sees that message word
  // for word.
  server->check = fail(ErrorKind::InvalidArgument, "server_api: url scheme must be https:// (http:// only to loopback): x");
  EXPECT_EQ(s->account().collect_device_keys({a}).error().message(),
            "server_api: url scheme must be https:// (http:// only to loopback): x");
}

// ---- profile changes and gossip -----------------------------------------------------

struct Gossip final : AccountServices {
  // Both calls note the device and then fail, so one fake shows who was contacted and also drives
  // the path that logs a failure. The lock is needed because the profile walk runs on another
  // thread.
  Status exchange_profile_with_peer(const std::string& id) override {
    std::lock_guard l(m);
    peers.push_back(id);
    return fail(ErrorKind::Transport, "unreachable");
  }
  Status deliver_rotation_to_sibling(const std::string& id) override {
    std::lock_guard l(m);
    rotations.push_back(id);
    return fail(ErrorKind::Transport, "seed-epoch: peer identity mismatch");
  }
  std::size_t walked() {
    std::lock_guard l(m);
    return peers.size();
  }
  std::mutex m;
  std::vector<std::string> peers, rotations;
};

TEST(Profile, RevisionsRiseEvenForAnUnchangedValue) {
  SessionFixture f;
  f.make_account();
  auto s = f.open();
  EXPECT_TRUE(s->account().apply_profile_field("profile.username", "ann").value_or(false));
  const auto rev1 = s->account_server_service().status().profile.fields.at("profile.username").rev;
  // A revision starts as the clock in whole seconds.
  EXPECT_EQ(rev1, static_cast<std::uint64_t>(f.clock->unix_now_ms() / 1000));
  EXPECT_TRUE(s->account().apply_profile_field("profile.username", "ann").value_or(false));  // same second, same value
  // The clock has not moved, so the time alone would give the same revision again. It goes one
  // above the stored one instead: after 1000 comes 1001, even for an equal value.
  EXPECT_EQ(s->account_server_service().status().profile.fields.at("profile.username").rev, rev1 + 1);
  EXPECT_EQ(s->account_server_service().status().username, "ann");
  EXPECT_FALSE(s->account().apply_profile_field("profile.unknown", "x").value_or(false));
  EXPECT_EQ(*s->link_book().synced_field("profile.username"), "ann");
}

TEST(Profile, AFailedSaveIsLoggedAndTellsNobody) {
  SessionFixture f;
  f.make_account();
  auto storage = std::make_shared<test::FailingStorage>(f.data_dir());
  auto o = f.options();
  o.storage = storage;
  auto s = f.open(o);
  auto listener = std::make_shared<Listener>();
  s->roster_service().set_listener(listener);
  // Writes fail only from here on, after the session has opened and stored what it needs.
  storage->fail_writes_of("server_link.json");
  const std::string before = f.read_file("server_link.json");
  test::LogCapture logs;
  EXPECT_FALSE(s->account().publish_profile_change("profile.username", "bob").value_or(false));
  ASSERT_EQ(logs.events().size() > 0, true);
  bool found = false;
  // The message ends with the cause of the failure, so it is matched by its start, and the key
  // field ties it to this change.
  for (const auto& e : logs.events())
    if (e.message.starts_with("profile field persist failed: ") && e.field("key") == "profile.username") found = true;
  EXPECT_TRUE(found);
  EXPECT_TRUE(listener->lists.empty());
  // The first call folded its result to false with value_or; this one keeps it, to check the error
  // that the caller receives.
  auto checked = s->account().publish_profile_change("profile.username", "bob");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "write link state: No space left on device");
  EXPECT_EQ(f.read_file("server_link.json"), before);
  // Neither the file nor the value in memory may change when the save fails, or the session would
  // show a name that is lost at the next open.
  EXPECT_FALSE(s->link_book().synced_field("profile.username"));
}

TEST(Profile, ABurstOfChangesIsOneWalkOverTheSiblings) {
  SessionFixture f;
  f.make_account();
  auto gossip = std::make_shared<Gossip>();
  auto o = f.options();
  o.neighbours.account_services = gossip;
  auto s = f.open(o);
  const std::string a = add_sibling(*s, "a");
  test::LogCapture logs;
  ASSERT_TRUE(s->account().publish_profile_change("profile.username", "one").value_or(false));
  ASSERT_TRUE(s->account().publish_profile_change("profile.avatar", "preset:x").value_or(false));
  ASSERT_TRUE(s->account().publish_profile_change("profile.username", "two").value_or(false));
  // Publishing only queues the change. No sibling has been contacted yet, because the window runs
  // on the fixture's clock and that has not moved.
  EXPECT_EQ(gossip->walked(), 0u);
  // The gossip thread may not be asleep in its window yet when time moves
  // (other services sleep on the same clock), so move it until the walk runs.
  for (int i = 0; i < 400 && gossip->walked() == 0; ++i) {
    // Each step moves the fixture's clock by 250 ms and then gives the gossip thread 5 ms of real
    // time to notice. The 400 steps bound the wait at 100 s of fixture time.
    f.advance(std::chrono::milliseconds(250));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(gossip->peers, std::vector<std::string>{a});
  // The failure is logged only after the exchange has returned on the gossip thread, so the line
  // can come later than the recorded peer and is waited for.
  for (int i = 0; i < 2000 && logs.with_message("profile gossip failed: unreachable").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto burst = logs.with_message("profile gossip: coalesced change burst, walking the roster once");
  ASSERT_EQ(burst.size(), 1u);
  // Three changes but two fields: the second username replaces the first in the burst, and the
  // avatar is the other.
  EXPECT_EQ(burst[0].field("fields"), "2");
  EXPECT_EQ(logs.with_message("profile gossip failed: unreachable").at(0).field("peer"), a);
}

TEST(RotationDelivery, AFailureIsLoggedAndAGoneSessionDoesNothing) {
  SessionFixture f;
  auto gossip = std::make_shared<Gossip>();
  auto o = f.options();
  o.neighbours.account_services = gossip;
  auto s = f.open(o);
  test::LogCapture logs;
  CoreSession::deliver_rotation_to_sibling(s, std::string(64, 'a'));
  auto lines = logs.with_message(
      "rotation record not delivered to a kept sibling; it heals on the next same-account contact: seed-epoch: peer "
      "identity mismatch");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("device"), std::string(64, 'a'));
  // The weak pointer does not keep the session alive. Once both strong references are gone the
  // call finds no session and returns, so the fake still holds one rotation.
  std::weak_ptr<CoreSession> weak = s;
  f.session.reset();
  s.reset();
  CoreSession::deliver_rotation_to_sibling(weak, "b");
  EXPECT_EQ(gossip->rotations.size(), 1u);
}

// An offer the inbox showed names its sender; ids are compared as given.
TEST(GuidedPath, PendingOfferSendersAndLiveBleLinks) {
  struct Page final : TransferOfferListener {
    void on_transfer_history_changed() override {}
    void on_settings_changed() override {}
  };
  SessionFixture f;
  f.make_account();
  auto s = f.open();
  s->set_offer_listener(std::make_shared<Page>());
  offer_seal::OfferPlaintext plain;
  plain.files = {{"a.txt", 1}};
  plain.sender_device_id = std::string(64, 'd');
  plain.session_hint = std::string(32, '5');
  // The offer is sealed to the account's public key, which is what lets this session open it and
  // learn the sender.
  auto blob = offer_seal::seal_offer_payload(s->identity()->account.public_key,
                                             crypto::as_bytes(offer_seal::write_plaintext(plain)));
  ASSERT_TRUE(blob);
  EXPECT_FALSE(s->has_pending_offer_sender("Offer-1"));
  ASSERT_TRUE(s->offers().take_pending_offer({"Offer-1", std::string(64, 'f'), *blob, 1}));
  EXPECT_TRUE(s->has_pending_offer_sender("Offer-1"));
  EXPECT_FALSE(s->has_pending_offer_sender("offer-1"));
  EXPECT_FALSE(s->has_live_ble_link("never"));
  // A handle maps the peer to a connection id, but that alone is no live link: the connection
  // itself must be known as well.
  s->pairing->ble_handles.lock()->emplace("peer", "conn-9");
  EXPECT_FALSE(s->has_live_ble_link("peer"));  // the connection has closed
  s->ble_control->set_radio(std::make_shared<test::RecordingBleRadio>());
  // The event makes conn-9 a known connection, so the handle stored above now leads to a live one.
  s->ble_control->handle_link_event("conn-9", "conn-9", false, 185);
  EXPECT_TRUE(s->has_live_ble_link("peer"));
}

}  // namespace
}  // namespace pn
