// The account services alone, over fakes of their context, of the roster
// seam and of the revocations, with a device made in a temporary directory
// and no session: the roster refresh folding the verified roster into the
// link (and leaving another account's link alone), the published rotation
// keys, the profile's revision rule and avatar keys, device references, and
// nothing sent after the stop.
#include "session/account/account_service.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "domain/crypto/encoding.hpp"
#include "identity/cert/device_cert.hpp"
#include "identity/manager.hpp"
#include "identity/roster_store.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/posix/file_storage.hpp"
#include "session/account_server/account_server.hpp"
#include "session/wiring/books_context.hpp"
#include "support/fake_peers.hpp"
#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pn::account {
namespace {

using K = ServerApiError::Kind;

// The roster lives in a public vector, so a test can plant certificates before a call or read back
// what the service added. The notice counter shows how often a change was announced.
struct FakeContext final : AccountContext {
  // Each call builds new, empty stores, so nothing written through one result shows up in the
  // next. The group store is null here; the fixture over BooksContext supplies a real one.
  std::optional<FriendStores> friend_stores() override {
    return FriendStores{std::make_shared<Mutex<ContactStore>>("contact store lock"),
                        std::make_shared<FriendDeviceIds>("friend device ids lock"), nullptr,
                        std::make_shared<FriendEvents>()};
  }
  Result<std::vector<SignedCertBody>> roster_snapshot() override { return roster; }
  // Any non-empty batch counts as a change, and duplicates are appended as they come. A test that
  // sees the roster keep its size over two refreshes therefore proves that the service leaves out
  // the devices it already knows, not this fake.
  Result<bool> add_roster_certs(const std::vector<SignedCertBody>& certs, std::int64_t) override {
    roster.insert(roster.end(), certs.begin(), certs.end());
    return !certs.empty();
  }
  void notify_roster_listener() override { ++notified; }
  std::vector<SignedCertBody> roster;
  int notified = 0;
};

struct NoLink final : account_server::AccountServerContext {
  void link_revoked(const std::string&, const std::string&) override {}
};

// The server as the seam answers it, recorded.
struct FakeSeam final : AccountServer {
  // Counted like the two calls below, so that the stop test can show that not even the client
  // check was made.
  Status check_client() override {
    ++checks;
    return {};
  }
  // The answer is whatever the test last put in the roster member. Credentials and key are
  // ignored, so these tests say nothing about what the service passes here.
  boost::asio::awaitable<ServerResult<VerifiedRoster>> fetch_verified_roster(DeviceCredentials,
                                                                             std::array<std::uint8_t, 32>) override {
    ++fetches;
    co_return roster;
  }
  // The fields handed in are dropped and the prepared ones returned, so a test decides exactly
  // what the service reads back from a pass.
  boost::asio::awaitable<ServerResult<SyncedFieldMap>> field_sync_pass(std::string, std::string, crypto::SecretKey32,
                                                                       SyncedFieldMap, std::int64_t) override {
    ++passes;
    co_return fields;
  }
  VerifiedRoster roster;
  SyncedFieldMap fields;
  int checks = 0, fetches = 0, passes = 0;
};

// Keeps each call's whole set apart instead of merging them, so a test can check both how often
// revocations were applied and what each call carried. The empty answer is the same for every set.
struct FakeRevocations final : revocation::RosterRevocations {
  std::vector<std::string> apply(const std::set<std::string>& all) override {
    applied.push_back(all);
    return {};
  }
  std::vector<std::set<std::string>> applied;
};

// Members are destroyed in reverse order of declaration: the service goes first, then the fakes,
// the server, the runtime and the storage, and the temporary directory after all that was opened
// in it. Keep the directory above the device and the storage when adding members.
class AccountAlone : public ::testing::Test {
 protected:
  // The order matters: the identity has to exist before its account id is read, and the link,
  // server and runtime before the service that is given them. A failed ASSERT here ends the setup,
  // and gtest then skips the test body.
  void SetUp() override {
    device = test::Device::open(dir.path() / "data", dir.path() / "config", clock);
    // Seed 0x42 is the account key of every test here. Tests derive the same pair again from it,
    // to sign a certificate for this account or to verify one the service signed.
    ASSERT_TRUE(identity::create_device_identity(*device.identity, test::seed_of(0x42).span(), "this device",
                                                 "desktop"));
    account_id = *device.identity->account_id();
    storage = std::make_shared<platform::posix::FileStorage>(dir.path() / "data");
    auto rt = SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
    ASSERT_TRUE(rt);
    runtime = std::move(*rt);
    link = std::make_shared<account_link::LinkBook>(storage, clock);
    server = std::make_shared<account_server::AccountServerService>(std::make_shared<NoLink>(), device.identity, link,
                                                                    clock);
    server->start();
    // The one device the relations name as a sibling. The avatar key test depends on it: this id
    // is accepted there, while one of 64 letters c is unknown.
    peers->siblings = {kSibling};
    service = std::make_shared<AccountService>(AccountParts{
        .clock = clock,
        .runtime = runtime,
        .storage = storage,
        .identity = device.identity,
        .context = context,
        .server = server,
        .relations = peers,
        .revocations = revocations,
        .roster_seam = seam,
    });
    service->start();
  }
  // Makes the link this account's own, with one revocation already on record. A refresh that
  // brings a second one must then end with both, which tells a merge from a replacement.
  void own_link() {
    ASSERT_TRUE(link->change([&](LinkState& l) {
      l.account_id = account_id;
      l.registered = true;
      l.revoked_device_ids = {std::string(64, '1')};
      return true;
    }));
  }

  // A made-up id of the right length with no key behind it, enough for tests that only compare
  // ids. Where a certificate is needed, the id is computed from a real key instead.
  const std::string kSibling = std::string(64, 'b');
  test::TempDir dir;
  // Milliseconds, standing still unless a test moves them. In seconds this is 1'750'000'000, the
  // number the revision check in the profile test builds on.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'750'000'000'000);
  test::Device device;
  std::string account_id;
  std::shared_ptr<StorageBackend> storage;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<account_link::LinkBook> link;
  std::shared_ptr<account_server::AccountServerService> server;
  std::shared_ptr<FakeContext> context = std::make_shared<FakeContext>();
  std::shared_ptr<FakeSeam> seam = std::make_shared<FakeSeam>();
  std::shared_ptr<FakeRevocations> revocations = std::make_shared<FakeRevocations>();
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  std::shared_ptr<AccountService> service;
};

TEST_F(AccountAlone, ARosterRefreshFoldsIntoThisAccountsLinkOnlyAndAppliesEveryRevocation) {
  seam->roster.version = 7;
  seam->roster.revocations = {{account_id, std::string(64, '2'), 1, 7}};
  seam->roster.handles = {{"ann", "username", false}};

  // Another account's link: the roster comes back, nothing of it lands.
  ASSERT_TRUE(link->change([](LinkState& l) {
    l.account_id = "someone else";
    return true;
  }));
  // The refresh still succeeds when the link names another account; only the folding is skipped.
  // The three checks below cover the revocations, the notice and the stored version.
  ASSERT_TRUE(service->refresh_server_roster());
  EXPECT_TRUE(revocations->applied.empty());
  EXPECT_EQ(context->notified, 0);
  EXPECT_EQ(link->load().roster_version, 0);

  own_link();
  auto roster = service->refresh_server_roster();
  ASSERT_TRUE(roster) << roster.error().display();
  EXPECT_EQ(roster->version, 7u);
  const std::set<std::string> both{std::string(64, '1'), std::string(64, '2')};
  // One call carrying the union: the revocation the link already had is applied again along with
  // the new one from the server, not the new one alone.
  EXPECT_EQ(revocations->applied, (std::vector<std::set<std::string>>{both}));
  EXPECT_EQ(context->notified, 1);
  // The fold has to survive forget(): the load after it must still give version 7, both
  // revocations and the name.
  link->forget();
  const LinkState stored = link->load();
  EXPECT_EQ(stored.roster_version, 7);
  // The expected list is built from a sorted set, so this fixes the stored order as well as the
  // content: the id of ones before the id of twos, each once.
  EXPECT_EQ(stored.revoked_device_ids, (std::vector<std::string>(both.begin(), both.end())));
  EXPECT_EQ(stored.username, "ann");

  // The same roster again changes nothing: the page is not told twice.
  ASSERT_TRUE(service->refresh_server_roster());
  EXPECT_EQ(context->notified, 1);
  // Revocations are applied on each refresh, even an unchanged one, while the notice goes out only
  // on a change. Hence two applied sets against one notice.
  EXPECT_EQ(revocations->applied.size(), 2u);
}

// A device that joined by recovery has only itself in its roster: the
// verified server roster's other devices join it, revoked ones never.
TEST_F(AccountAlone, TheServerRostersDevicesJoinTheLocalRosterUnderTheAccountKey) {
  own_link();
  // Key pairs come from fixed seeds, so the ids computed from them below match between the device
  // rows and the revocation.
  const auto key = [](std::uint8_t fill) { return crypto::ed25519_from_seed(test::seed_of(fill).span()).public_key; };
  const std::string own = *device.identity->device_id();
  const auto sibling = key(7), gone = key(8);
  seam->roster.version = 3;
  // Three rows, of which one may join: this device is left out even though the fake's roster
  // starts empty, and the third is revoked below. Only the sibling named "desk" remains.
  seam->roster.devices = {{own, "this device", "desktop", device.device_pub(), 1},
                          {key_id_hex(sibling), "desk", "laptop", sibling, 1'700'000'000},
                          {key_id_hex(gone), "old", "desktop", gone, 1}};
  seam->roster.revocations = {{account_id, key_id_hex(gone), 1, 3}};
  ASSERT_TRUE(service->refresh_server_roster());
  ASSERT_EQ(context->roster.size(), 1u);
  const auto account_pub = crypto::ed25519_from_seed(test::seed_of(0x42).span()).public_key;
  // The server's row carries a key but no signature, so the certificate must have been signed
  // here. Verifying it against the account's public key proves which key did it.
  auto body = identity::cert::verify_device_cert(context->roster[0].body, context->roster[0].sig, account_pub);
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(body->did, sibling);
  // The server gives the enrolment time in seconds and the certificate holds milliseconds:
  // 1'700'000'000 becomes 1'700'000'000'000. Name and type are carried over unchanged.
  EXPECT_EQ((std::tuple{body->name, body->type, body->enrolled}),
            (std::tuple{std::string("desk"), std::string("laptop"), std::int64_t{1'700'000'000'000}}));
  // How many notices the first refresh sends is left open, at least one. The count is kept so that
  // the second refresh can be held to exactly none.
  const int told = context->notified;
  EXPECT_GE(told, 1);

  // Known now: a second refresh adds nothing and tells nobody.
  ASSERT_TRUE(service->refresh_server_roster());
  EXPECT_EQ(context->roster.size(), 1u);
  EXPECT_EQ(context->notified, told);
}

// A key counts when its device was asked for, the field was written by that same device, and the
// value decodes to a whole key. Each of the other x25519 rows breaks one of these conditions.
TEST_F(AccountAlone, OnlyADevicesOwnPublishedKeyIsCollected) {
  const std::string other(64, 'd'), stray(64, 'e');
  const auto key = [](std::uint8_t fill) { return encoding::base64_encode(std::vector<std::uint8_t>(32, fill)); };
  seam->fields = {
      {"x25519." + kSibling, {kSibling, key(5)}},
      {"x25519." + other, {kSibling, key(6)}},     // written by another device
      {"x25519." + stray, {stray, key(7)}},       // not wanted
      {"profile.username", {kSibling, "ann"}},
      {"x25519." + std::string(64, 'f'), {std::string(64, 'f'), "short"}},
  };
  // Three devices are asked for and one comes back: those without a usable key are left out of the
  // map, and the call as a whole still succeeds.
  auto keys = service->collect_device_keys({kSibling, other, std::string(64, 'f')});
  ASSERT_TRUE(keys) << keys.error().display();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->begin()->first, kSibling);
  // Each key is filled with its own number, so a 5 shows that the sibling's own row was taken and
  // not the 6 or 7 of a neighbouring one.
  EXPECT_EQ(keys->begin()->second[0], 5);
  // A single pass serves all the devices asked for, not one pass each.
  EXPECT_EQ(seam->passes, 1);
}

TEST_F(AccountAlone, ProfileFieldsFollowTheRevisionRuleAndAvatarKeysNameOwnDevicesOnly) {
  ASSERT_TRUE(*service->apply_profile_field("profile.username", "ann"));
  // The clock has not moved, so the time alone would give this write the same revision as the
  // first, 1'750'000'000. It has to be raised by one, or the two values could not be ordered.
  ASSERT_TRUE(*service->apply_profile_field("profile.username", "bea"));
  EXPECT_FALSE(*service->apply_profile_field("profile.nickname", "cat"));  // not a profile field: refused
  link->forget();
  const LinkState stored = link->load();
  const auto entry = stored.profile.fields.at("profile.username");
  EXPECT_EQ(entry.value, "bea");
  EXPECT_EQ(entry.rev, 1'750'000'001u);  // one past the first write's, in the same second
  // The link's own username follows the profile field, so the two must be written together.
  EXPECT_EQ(stored.username, "bea");
  EXPECT_FALSE(stored.profile.fields.contains("profile.nickname"));

  const std::string own = *device.identity->device_id();
  EXPECT_EQ(*service->device_avatar_key(own), "device." + own + ".avatar");
  EXPECT_EQ(*service->device_avatar_key(kSibling), "device." + kSibling + ".avatar");
  // Neither this device nor a sibling, so no key name is made up for it: the call fails with its
  // own error kind.
  EXPECT_EQ(service->device_avatar_key(std::string(64, 'c')).error().kind(), ErrorKind::UnknownDevice);
  EXPECT_EQ(service->set_avatar_value("profile.avatar", std::string(4091, 'x')).error().kind(),
            ErrorKind::InvalidArgument);
}

TEST_F(AccountAlone, ADeviceRefIsTheRosterDeviceWhoseKeyItNames) {
  const auto cert = test::make_cert(test::seed_of(0x42).span(), device.device_pub());
  // The certificate is signed with the account seed and names this device's key, which makes this
  // device the single entry a reference can match.
  context->roster = {cert};
  const std::string pub = encoding::to_hex(device.device_pub());
  EXPECT_EQ(service->resolve_device_ref(pub), device.device_id());
  EXPECT_EQ(service->resolve_device_ref(device.device_id()), device.device_id());
  // A key short of its first digit matches no device. It comes back as given, with no error and no
  // partial match, so a caller cannot tell from the result alone that nothing was found.
  EXPECT_EQ(service->resolve_device_ref(pub.substr(1)), pub.substr(1));
}

TEST_F(AccountAlone, AfterTheStopNothingReachesTheServer) {
  // The calls below follow at once, without waiting for the stop to finish, so refusal has to
  // begin with this call.
  service->async_stop();
  EXPECT_EQ(service->sync_fields().error().message(), "account: the account services are not running");
  EXPECT_FALSE(service->register_with_server());
  EXPECT_FALSE(service->resolve_user("ann"));
  // The sum is zero only if none of the three seam calls was made, which also covers the start in
  // the setup.
  EXPECT_EQ(seam->checks + seam->fetches + seam->passes, 0);
}

// Over the context the open gives it: a refresh's notice reaches the
// roster's followers before the page, which gets the roster service's own
// roster; the stores a pass writes are the friends' books, and each handle
// keeps them while it is held.
class AccountOverBooks : public AccountAlone {
 protected:
  // One object listens both as the page and as a follower and writes to one list, so the order
  // between the two can be compared directly.
  struct Told final : RosterListener, roster_service::RosterFollower {
    void on_roster_updated(std::vector<SignedCertBody> devices) override {
      lines.push_back("page " + std::to_string(devices.size()));
    }
    void on_account_revoked(std::string, std::string) override {}
    void roster_changed() override { lines.push_back("follower"); }
    void account_revoked() override {}
    std::vector<std::string> lines;
  };
  // The base setup runs first and leaves a service over the fake context; the assignment below
  // replaces it with one that differs only in its context.
  void SetUp() override {
    AccountAlone::SetUp();
    roster = std::make_shared<roster_service::RosterService>(device.identity, device.data_dir, nullptr);
    roster->set_listener(told);
    roster->follow(told);
    roster->start();
    // The roster service fills three roles here, hence the repeated argument. The test keeps its
    // own pointers to the friends, groups and events, to compare with what the context hands out.
    books = std::make_shared<BooksContext>(BooksContext::Books{friends, groups, events, roster, roster, roster});
    service = std::make_shared<AccountService>(AccountParts{
        .clock = clock,
        .runtime = runtime,
        .storage = storage,
        .identity = device.identity,
        .context = books,
        .server = server,
        .relations = peers,
        .revocations = revocations,
        .roster_seam = seam,
    });
    service->start();
  }
  std::shared_ptr<roster_service::RosterService> roster;
  std::shared_ptr<friends::FriendBooks> friends = std::make_shared<friends::FriendBooks>();
  std::shared_ptr<GroupStoreCell> groups = std::make_shared<GroupStoreCell>(nullptr, GroupStore{});
  std::shared_ptr<FriendEvents> events = std::make_shared<FriendEvents>();
  std::shared_ptr<Told> told = std::make_shared<Told>();
  std::shared_ptr<BooksContext> books;
};

TEST_F(AccountOverBooks, ARefreshIsHeardByTheRostersFollowersThenThePage) {
  own_link();
  // The server roster names no devices, so the new version by itself is enough to cause the
  // notices. The page's count of one is this device, from the local roster.
  seam->roster.version = 3;
  ASSERT_TRUE(service->refresh_server_roster());
  EXPECT_EQ(told->lines, (std::vector<std::string>{"follower", "page 1"}));
  // A device ref reads the same roster: this device's own key names it.
  EXPECT_EQ(service->resolve_device_ref(encoding::to_hex(device.device_pub())), device.device_id());
}

TEST_F(AccountOverBooks, TheStoresAPassWritesAreTheFriendsBooksAndOutliveTheirOwner) {
  auto stores = books->friend_stores();
  ASSERT_TRUE(stores);
  // The lock is a temporary that lasts to the end of the statement, so each write here takes and
  // frees its own and no two are held together.
  stores->contacts->lock()->fields["contact.a"] = VersionedField{nlohmann::ordered_json{{"level", "friend"}}, 1, 1, "w"};
  (*stores->friend_devices->lock())["a"] = {{"fd-1", std::nullopt}};
  // Written through the handle and read through the fixture's own books: both must reach the same
  // object, not a copy.
  EXPECT_TRUE(friends->contacts.lock()->fields.contains("contact.a"));
  EXPECT_EQ(friends->devices.lock()->at("a").size(), 1u);
  EXPECT_EQ(stores->groups, groups);
  EXPECT_EQ(stores->friend_events, events);
  // The books' owner lets go mid-pass: the handles still hold them.
  friends.reset();
  // The context was given the friends' books and the service was given the context, so all three
  // have to go. With one left, the stores could live on through it and the checks below would
  // prove nothing.
  books.reset();
  service.reset();
  EXPECT_TRUE(stores->contacts->lock()->fields.contains("contact.a"));
  EXPECT_EQ(stores->friend_devices->lock()->size(), 1u);
}

}  // namespace
}  // namespace pn::account
