// The groups service alone over a fake account server that keeps real
// group state (owner and members), checks every request's signature and
// records what it was sent; the peers' answers come from a table.
#include "session/groups/groups_service.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"
#include "support/failing_storage.hpp"
#include "support/fake_peers.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn::groups {
namespace {

using server_api::GroupEntry;
using server_api::ServerResult;

// One key pair serves the whole file: the service signs with its seed, which identity() hands out,
// and the fake server checks with its public half. Both sides must take it from here or every
// request counts as badly signed.
const crypto::Ed25519KeyPair kDeviceKeys = crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{7});
const std::string kMe(64, 'a');
const std::string kDevice(64, 'd');
const std::string kFriend1(64, 'b');
const std::string kFriend2(64, 'c');
const std::string kFriend3(64, 'e');
const std::string kStranger(64, 'f');

// A refusal the fake makes by itself has the kind BadRequest. The code goes into the error as
// text, so a test can look for it in what the service returns.
ServerApiError refused(std::string code) {
  auto e = ServerApiError::of(ServerApiError::Kind::BadRequest, code);
  return e;
}

// Plays the server as the account kMe meets it: ownership is compared with kMe, not with a caller
// named in the request. A request is logged before it is judged, so refused ones are in the log
// too. A wrong signature is recorded but does not stop the request, which is why the tests have to
// look at bad_signatures themselves.
class FakeApi final : public GroupsApi {
 public:
  // Ordered by group id, so listings come in id order and not in the order of creation. Tests also
  // write into it directly to stage groups that this account did not create.
  std::map<std::string, GroupEntry> groups;
  std::vector<std::string> requests;  // "METHOD path" in order
  std::vector<std::string> bad_signatures;
  // While one of these is set, it answers every call of its method; reset() lets the method work
  // again.
  std::optional<ServerApiError> fail_list, fail_rename;
  // The additions of these accounts are refused, while others in the same create still go through.
  std::set<std::string> fail_add_of;
  std::int64_t now = 1000;
  int made = 0;

  // Membership decides what is listed, not ownership, so a group drops out as soon as kMe is
  // erased from its members. The stored entry is copied as it stands, repeated members included.
  std::vector<GroupEntry> visible() const {
    std::vector<GroupEntry> out;
    for (const auto& [id, g] : groups)
      if (std::find(g.members.begin(), g.members.end(), kMe) != g.members.end()) out.push_back(g);
    return out;
  }

  // The answers are coroutines. Their parameters are taken by value and so live in the coroutine's
  // frame, where the body can still read them after the caller's own arguments are gone.
  Answer<std::vector<GroupEntry>> list_groups(server_api::SignedHeaders h) override {
    note("GET", "/api/v1/groups", h);
    if (fail_list) co_return std::unexpected(*fail_list);
    co_return visible();
  }
  Answer<GroupEntry> create_group(nlohmann::json body) override {
    note_body("POST", "/api/v1/groups", body);
    // The id is the counter as 32 hex digits: the first group made gets 31 zeros and a 1, which
    // the create test computes again to know its id. The creator is the owner and at first the one
    // member.
    GroupEntry g{fmt::format("{:032x}", ++made), body["name"], kMe, now, {kMe}};
    groups[g.group_id] = g;
    co_return g;
  }
  Answer<void> update_group(std::string id, nlohmann::json body) override {
    note_body("PUT", "/api/v1/groups/" + id, body);
    // Comes before the name is touched, so a refused rename leaves the old name and a later update
    // with the same new name still has something to send.
    if (fail_rename) co_return std::unexpected(*fail_rename);
    auto* g = owned(id);
    if (!g) co_return std::unexpected(refused("not_group_owner"));
    g->name = body["name"];
    co_return ServerResult<void>{};
  }
  Answer<void> delete_group(std::string id, server_api::SignedHeaders h) override {
    note("DELETE", "/api/v1/groups/" + id, h);
    if (!owned(id)) co_return std::unexpected(refused("not_group_owner"));
    groups.erase(id);
    co_return ServerResult<void>{};
  }
  Answer<void> add_group_member(std::string id, nlohmann::json body) override {
    note_body("POST", "/api/v1/groups/" + id + "/members", body);
    const std::string account = body["account"];
    // The account is part of the text, so the create test can tell which addition's error came
    // back.
    if (fail_add_of.contains(account)) co_return std::unexpected(refused("add refused " + account));
    auto* g = owned(id);
    if (!g) co_return std::unexpected(refused("not_group_owner"));
    // Adding a member who is already there succeeds and changes nothing, so a repeated request
    // cannot make a duplicate.
    if (std::find(g->members.begin(), g->members.end(), account) == g->members.end()) g->members.push_back(account);
    co_return ServerResult<void>{};
  }
  Answer<void> remove_group_member(std::string id, std::string account, server_api::SignedHeaders h) override {
    note("DELETE", "/api/v1/groups/" + id + "/members/" + account, h);
    auto it = groups.find(id);
    if (it == groups.end()) co_return std::unexpected(refused("not_found"));
    // The owner may remove anybody, another member just itself. That second case is how a group is
    // left: the account sends a DELETE for its own name in a group it does not own.
    if (it->second.owner != kMe && account != kMe) co_return std::unexpected(refused("not_group_owner"));
    std::erase(it->second.members, account);
    co_return ServerResult<void>{};
  }

 private:
  // Null both for an unknown id and for a group somebody else owns, so update, delete and add
  // answer not_group_owner in either case. The pointer leads into the map and is good until that
  // group is erased.
  GroupEntry* owned(const std::string& id) {
    auto it = groups.find(id);
    return it != groups.end() && it->second.owner == kMe ? &it->second : nullptr;
  }
  // Builds the signed message again from what arrived. A method, path, time or body digest other
  // than the one that was signed gives another message, and the check fails.
  bool verify(std::string_view method, const std::string& path, const std::string& digest, std::int64_t ts,
              const std::string& sig) {
    auto bytes = encoding::base64_decode(sig);
    // The length has to be known before the copy, which writes as many bytes as were decoded into
    // a fixed array.
    if (!bytes || bytes->size() != 64) return false;
    crypto::Signature64 s{};
    std::copy(bytes->begin(), bytes->end(), s.begin());
    const auto message = server_contract::request_signing_message(kMe, digest, method, path, ts);
    return crypto::ed25519_verify(kDeviceKeys.public_key, crypto::as_bytes(message), s);
  }
  // A request without a body is signed over an empty digest and carries its device, time and
  // signature in the headers.
  void note(std::string_view method, const std::string& path, const server_api::SignedHeaders& h) {
    requests.push_back(std::string(method) + " " + path);
    if (h.device_id != kDevice || !verify(method, path, "", h.ts, h.signature)) bad_signatures.push_back(requests.back());
  }
  void note_body(std::string_view method, const std::string& path, const nlohmann::json& body) {
    requests.push_back(std::string(method) + " " + path);
    // With a body, device, time and signature travel inside it. The order of the tests matters:
    // operator[] on a const json needs the key to be there, so contains() has to come first for ts
    // and sig.
    const bool ok = body.value("device_id", "") == kDevice && body.contains("ts") && body["ts"].is_number_integer() &&
                    body.contains("sig") &&
                    verify(method, path, crypto::contract_digest_hex(nlohmann::ordered_json(body)),
                           body["ts"].get<std::int64_t>(), body["sig"].get<std::string>());
    if (!ok) bad_signatures.push_back(requests.back());
  }
};

// Hands out the same FakeApi at each call, so the groups and the request log last for the whole
// test.
struct FakeServer final : GroupsServer {
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  Result<std::shared_ptr<GroupsApi>> client() override { return std::shared_ptr<GroupsApi>(api); }
};

// With has_account off there is no identity, and a refresh has to end with NoAccount before
// anything is sent.
struct FakeGroupsServiceContext final : GroupsContext {
  bool has_account = true;
  std::optional<GroupsIdentity> identity() override {
    if (!has_account) return std::nullopt;
    return GroupsIdentity{kMe, kDevice, kDeviceKeys.seed};
  }
};

// Counts one kind of event and ignores the others, so the tests can compare exact numbers.
struct CountingListener final : FriendEventListener {
  int groups_changed = 0;
  void on_event(FriendEvent e) override {
    if (e.kind == FriendEvent::Kind::GroupsChanged) ++groups_changed;
  }
};

// Being a contact does not make a friend; the level does. The entry for kStranger in the fixture
// is a contact as well, but a blocked one.
AccountRelation friend_relation(const std::string& id) {
  ContactRecord c;
  c.account_id = id;
  c.level = ContactLevel::Friend;
  return {AccountRelation::Kind::Contact, c};
}

// Members are built from top to bottom, so the directory is there before the storage that writes
// into it, and the clock before the runtime that runs on it. The service is filled in by the
// constructor body, once everything it is given exists.
struct GroupsServiceTest : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<test::FailingStorage> storage = std::make_shared<test::FailingStorage>(dir.path());
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
  // The cell starts from an empty store and writes through the storage that can be told to fail.
  // Tests look into it under its lock to see revisions and the dirty set.
  std::shared_ptr<GroupStoreCell> cell = std::make_shared<GroupStoreCell>(storage, GroupStore{});
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<FakeGroupsServiceContext> context = std::make_shared<FakeGroupsServiceContext>();
  std::shared_ptr<test::FakePeers> peers = std::make_shared<test::FakePeers>();
  std::shared_ptr<FriendEvents> events = std::make_shared<FriendEvents>();
  std::shared_ptr<CountingListener> listener = std::make_shared<CountingListener>();
  std::shared_ptr<GroupsService> service;

  GroupsServiceTest() {
    events->set_listener(listener);
    for (const auto& f : {kFriend1, kFriend2, kFriend3}) peers->account_relations[f] = friend_relation(f);
    ContactRecord blocked;
    blocked.level = ContactLevel::Blocked;
    peers->account_relations[kStranger] = {AccountRelation::Kind::Contact, blocked};
    service = std::make_shared<GroupsService>(GroupsParts{clock, runtime, cell, context, server, peers, events});
    service->start();
  }
  FakeApi& api() { return *server->api; }
  // Reads the file from the disk itself, not through the storage. A missing file gives an empty
  // string, so a check that the text is not empty also shows that the file exists.
  std::string groups_file() {
    std::ifstream in(dir.path() / "groups.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string add_path(const std::string& id) { return "POST /api/v1/groups/" + id + "/members"; }
};

TEST_F(GroupsServiceTest, AnUnchangedListKeepsRevisionsSendsNoEventAndStillWritesTheFile) {
  api().groups["00000000000000000000000000000001"] =
      GroupEntry{"00000000000000000000000000000001", "one", kMe, 5, {kMe, kMe, kFriend1, kMe}};
  auto first = service->refresh();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->size(), 1u);
  // Only a repeat right after the same account is dropped: me, me, friend, me becomes me, friend,
  // me. The order of the server's list is kept.
  EXPECT_EQ((*first)[0].members, (std::vector<std::string>{kMe, kFriend1, kMe}));
  EXPECT_EQ(listener->groups_changed, 1);
  // The clock counts in milliseconds, refreshed_at in seconds.
  EXPECT_EQ(service->refreshed_at(), clock->unix_now_ms() / 1000);
  // A copy, with the lock given back at the end of the line. The second refresh is compared with
  // it as a whole, revisions and writers included.
  const auto fields = cell->store().lock()->fields;
  EXPECT_EQ(fields.begin()->second.writer, kDevice);
  EXPECT_NE(groups_file().find(R"("owner_account":")" + kMe), std::string::npos);

  // The file and the dirty marks of the first refresh are cleared away, so what is found
  // afterwards comes from the second one. The 90 seconds make its refreshed_at differ from the
  // first.
  std::filesystem::remove(dir.path() / "groups.json");
  cell->store().lock()->dirty.clear();
  clock->advance(std::chrono::seconds(90));
  ASSERT_TRUE(service->refresh());
  EXPECT_EQ(listener->groups_changed, 1);
  EXPECT_EQ(cell->store().lock()->fields, fields);
  EXPECT_TRUE(cell->store().lock()->dirty.empty());
  EXPECT_EQ(service->refreshed_at(), clock->unix_now_ms() / 1000);
  EXPECT_FALSE(groups_file().empty());
  EXPECT_TRUE(api().bad_signatures.empty());
}

TEST_F(GroupsServiceTest, AFailedListingOrPersistAndNoAccount) {
  // The listing fails before there is anything to merge, so the time stays at 0 and no file
  // appears.
  api().fail_list = ServerApiError::of(ServerApiError::Kind::Transport, "down");
  auto r = service->refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(service->refreshed_at(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "groups.json"));

  // A persist failure is logged; the merge, the time and the event stand.
  api().fail_list.reset();
  api().groups["0000000000000001"] = GroupEntry{"0000000000000001", "g", kMe, 1, {kMe}};
  storage->fail_writes_of("groups.json");
  test::LogCapture logs;
  ASSERT_TRUE(service->refresh());
  EXPECT_EQ(logs.with_message("persist refreshed groups failed").size(), 1u);
  EXPECT_EQ(listener->groups_changed, 1);
  EXPECT_NE(service->refreshed_at(), 0);

  context->has_account = false;
  // Counted before both refused refreshes, so the comparison below covers the one without an
  // account and the one after the stop.
  const auto sent = api().requests.size();
  EXPECT_EQ(service->refresh().error().kind(), ErrorKind::NoAccount);
  // The account comes back after the stop, so the second refusal can have no other cause than the
  // stopped service. list() still answers then, from the store.
  service->async_stop();
  context->has_account = true;
  EXPECT_EQ(service->refresh().error().message(), "the groups service is not running");
  EXPECT_EQ(api().requests.size(), sent);
  EXPECT_EQ(service->list().size(), 1u);
}

TEST_F(GroupsServiceTest, CreateChecksMembersFirstAndKeepsAddingPastAFailure) {
  // One member who is no friend refuses the whole call before the group is created; otherwise an
  // unwanted group would already exist on the server.
  auto stranger = service->create("trip", {kFriend1, kStranger});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "account " + kStranger + " is not a friend");
  EXPECT_TRUE(api().requests.empty());

  api().fail_add_of = {kFriend2};
  // Four names, but kFriend1 is there twice, so three additions are sent. The second is refused,
  // the third still goes, the listing is fetched, and the caller gets the error of the refused
  // one.
  auto made = service->create("trip", {kFriend1, kFriend2, kFriend1, kFriend3});
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message().find("add refused " + kFriend2), std::string::npos);
  const std::string id = fmt::format("{:032x}", 1);
  EXPECT_EQ(api().requests, (std::vector<std::string>{"POST /api/v1/groups", add_path(id), add_path(id),
                                                      add_path(id), "GET /api/v1/groups"}));
  // The refresh after it stored the group as the server has it.
  auto g = service->get_group(id);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->members, (std::vector<std::string>{kMe, kFriend1, kFriend3}));
  EXPECT_EQ(g->owner, kMe);
  EXPECT_TRUE(api().bad_signatures.empty());

  api().fail_add_of.clear();
  auto ok = service->create("two", {kFriend2});
  ASSERT_TRUE(ok);
  EXPECT_EQ(service->get_group(*ok)->members, (std::vector<std::string>{kMe, kFriend2}));
}

TEST_F(GroupsServiceTest, UpdateRenamesAddsAndRemovesButNeverTheOwnerOrThisAccount) {
  const std::string id = *service->create("trip", {kFriend1, kFriend2});
  api().requests.clear();
  // An unknown group is refused from what is stored locally, without a request.
  EXPECT_EQ(service->update("ffffffffffffffffffffffffffffffff", "x", {}).error().message(),
            "group ffffffffffffffffffffffffffffffff not found");
  EXPECT_TRUE(api().requests.empty());

  // The same name is not sent; the owner (this account) stays although dropped.
  ASSERT_TRUE(service->update(id, "trip", {kFriend2, kFriend3}));
  // From me, friend 1 and friend 2 to friend 2 and friend 3: one addition, one removal, and
  // nothing for friend 2, who stays. Additions go before removals, and a listing ends the update.
  EXPECT_EQ(api().requests, (std::vector<std::string>{add_path(id), "DELETE /api/v1/groups/" + id + "/members/" +
                                                                        kFriend1,
                                                      "GET /api/v1/groups"}));
  EXPECT_EQ(service->get_group(id)->members, (std::vector<std::string>{kMe, kFriend2, kFriend3}));

  // A failed rename sends no member change.
  api().requests.clear();
  api().fail_rename = refused("rename refused");
  // This member list would need one addition and two removals. None of them follows the refused
  // PUT, yet the listing is still fetched.
  auto r = service->update(id, "new", {kFriend1});
  ASSERT_FALSE(r);
  EXPECT_EQ(api().requests, (std::vector<std::string>{"PUT /api/v1/groups/" + id, "GET /api/v1/groups"}));
  api().fail_rename.reset();
  // The refused attempt changed neither name nor members, so the rename is still to be done and
  // the members already fit.
  ASSERT_TRUE(service->update(id, "new", {kFriend2, kFriend3}));
  EXPECT_EQ(service->get_group(id)->name, "new");
  EXPECT_TRUE(api().bad_signatures.empty());
}

TEST_F(GroupsServiceTest, LeaveAndDeleteTombstoneTheGroupAtTheNextRefresh) {
  const std::string mine = *service->create("mine", {kFriend1});
  api().groups["0123456789abcdef"] = GroupEntry{"0123456789abcdef", "theirs", kFriend1, 3, {kFriend1, kMe}};
  ASSERT_TRUE(service->refresh());
  ASSERT_EQ(service->list().size(), 2u);
  // The create and the refresh above have sent events of their own. From zero, the 2 expected
  // below is one for the leave and one for the removal.
  listener->groups_changed = 0;

  ASSERT_TRUE(service->leave("0123456789abcdef"));
  EXPECT_FALSE(service->get_group("0123456789abcdef"));
  // The field of the group that was left is still in the store, at revision 2: its absence is
  // recorded as a newer state and not by erasing the entry.
  EXPECT_EQ(cell->store().lock()->fields.at("group.0123456789abcdef").rev, 2u);
  ASSERT_TRUE(service->remove(mine));
  EXPECT_TRUE(service->list().empty());
  EXPECT_EQ(listener->groups_changed, 2);
  // Only the owner deletes: the server's refusal reaches the caller.
  api().groups["00000000000000000000000000000009"] =
      GroupEntry{"00000000000000000000000000000009", "x", kFriend1, 3, {kFriend1, kMe}};
  EXPECT_FALSE(service->remove("00000000000000000000000000000009"));
  // A group id that cannot be a path segment is refused before it is sent.
  const auto sent = api().requests.size();
  // Joined to /api/v1/groups/, this id would name another path, so it must not get as far as a
  // request.
  EXPECT_EQ(service->leave("../x").error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(api().requests.size(), sent);
  EXPECT_TRUE(api().bad_signatures.empty());
}

}  // namespace
}  // namespace pn::groups
