// The pass over a real session's stores, with the account server kept in
// memory: what it pushes (sealed where it must be), that an edit made
// while the pass waits on its pull survives the pass, and that another
// device's newer value is neither rolled back nor pushed back.
#include "services/account_link/sync/sync_pass.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/mailbox.hpp"
#include "services/account_link/sync/account_seal.hpp"
#include "support/session_fixture.hpp"
#include "session/account/account_service.hpp"
#include "session/account_server/account_server.hpp"

namespace pn::account_link {
namespace {

namespace asio = boost::asio;
using J = nlohmann::ordered_json;

// Backs the pass with a real session for its profile, groups, contacts, clock and link state, and
// keeps just the account server in memory. The persist, forget and notify hooks do nothing, so
// tests read results from the stores and from the members below. The functions handed out by
// server() capture this object, so it must outlive any pass that uses them.
class TestHost final : public SyncPassHost {
 public:
  explicit TestHost(std::shared_ptr<CoreSession> s) : s_(std::move(s)) {}

  // What the server holds now, by field name. Tests may fill it before a pass, and it carries over
  // from one pass to the next on the same host.
  std::map<std::string, server_api::SyncGetField> server_fields;
  // Each accepted write in order of arrival, repeats included. Clear it between passes to see what
  // one pass pushed.
  std::vector<server_api::SyncFieldWrite> pushed;
  // Runs at the start of a pull, before the reply is built, so a test can change the session while
  // the pass is waiting.
  std::function<void()> during_pull;

  Result<sync::SyncServer> server() override {
    sync::SyncServer api;
    api.put_fields = [this](std::string, std::string device, std::string,
                            std::vector<server_api::SyncFieldWrite> records)
        -> asio::awaitable<server_api::ServerResult<void>> {
      for (auto& r : records) {
        // Revisions are not compared here: a write replaces what is held and its sender becomes
        // the writer. An unwanted push would therefore show up as a changed writer.
        server_fields[r.field] = {r.field, r.value, r.revision, r.updated_at, device};
        pushed.push_back(r);
      }
      co_return server_api::ServerResult<void>{};
    };
    api.get_fields = [this](std::string, server_api::SignedHeaders)
        -> asio::awaitable<server_api::ServerResult<std::vector<server_api::SyncGetField>>> {
      if (during_pull) during_pull();
      std::vector<server_api::SyncGetField> out;
      for (const auto& [n, f] : server_fields) out.push_back(f);
      co_return out;
    };
    return api;
  }
  // Fails with no_account when the session has no identity. The account seed is the one the tests
  // pass to open_value, so what the pass seals can be opened again for checking.
  Result<SyncMaterial> material() override {
    auto id = s_->identity();
    if (!id) return fail(PnError::no_account());
    SyncMaterial m;
    m.account_id = id->account_id;
    m.device_id = id->device_id;
    m.account_seed = id->account.seed;
    m.signing_seed = id->device_seed;
    m.x25519_pub = id->x25519.public_key;
    return m;
  }
  // Whole seconds, rounded down: 1999 ms gives 1. Two edits within the same second can therefore
  // carry the same time.
  std::int64_t now_s() override { return s_->clock().unix_now_ms() / 1000; }
  SafeRuntime& runtime() override { return s_->runtime(); }
  LinkState link() override { return s_->account_server_service().status(); }
  Result<bool> change_link(const std::function<bool(LinkState&)>& change) override {
    return s_->link_book().change(change);
  }
  Mutex<ContactStore>& contacts() override { return s_->contact_store; }
  Status persist_contacts() override { return {}; }
  void forget_friend_devices(const std::string&) override {}
  GroupStoreCell& groups() override { return s_->group_store(); }
  void notify_roster() override {}
  void notify_friends_changed() override {}
  void notify_groups_changed() override {}

 private:
  std::shared_ptr<CoreSession> s_;
};

// Starts a pass with profile and group edits pending, then makes two more profile edits during its
// second pull. Fields that were pushed and left alone must come out of the dirty sets, while the
// fields edited meanwhile must keep their new values and stay dirty.
TEST(SyncPass, AnEditWhileThePassWaitsOnItsPullSurvivesIt) {
  test::SessionFixture fx;
  fx.make_account();
  auto s = fx.open();
  const std::string me = *s->identity_manager().device_id();
  // value_or(false) turns an error into false, so the assertion fails both on an error and on an
  // edit that was not applied.
  ASSERT_TRUE(s->account().apply_profile_field("profile.username", "alice").value_or(false));
  ASSERT_TRUE(s->account().apply_profile_field("profile.avatar", "data:image/png;base64,AAAA").value_or(false));
  {
    // The guard ends with this block, so the store is unlocked again before the pass reaches it
    // through groups().
    auto g = s->group_store().store().lock();
    // Value, revision, edit time and writer, in that order. Revision 3 must come out unchanged in
    // the push checked at the end.
    g->fields["group.g1"] = {J{{"name", "family"}}, 3, 9, me};
    g->dirty.insert("group.g1");
  }
  TestHost host(s);
  // The pull after the push: the pass has taken its snapshot by then.
  int pulls = 0;
  host.during_pull = [&] {
    // Acts on the second pull alone, so the edits are made once however many pulls follow.
    if (++pulls != 2) return;
    // Times are kept in seconds, so the clock has to move for "bob" to be dated later than
    // "alice".
    fx.advance(std::chrono::seconds(2));
    ASSERT_TRUE(s->account().apply_profile_field("profile.username", "bob").value_or(false));
    ASSERT_TRUE(s->account().apply_profile_field(fmt::format("device.{}.display_name", me), "desk").value_or(false));
  };
  FieldSync sync;
  ASSERT_TRUE(sync.sync_fields(host));

  const LinkState link = s->account_server_service().status();
  EXPECT_EQ(link.username, "bob");
  EXPECT_EQ(link.profile.fields.at("profile.username").value, "bob");
  // The pushed avatar left the dirty set; the two edits made meanwhile did not.
  EXPECT_EQ(link.profile.dirty,
            (std::set<std::string>{fmt::format("device.{}.display_name", me), "profile.username"}));
  EXPECT_TRUE(s->group_store().store().lock()->dirty.empty());

  std::map<std::string, server_api::SyncFieldWrite> by_name;
  // Later entries overwrite earlier ones, so the map ends with the last write of each field.
  for (const auto& p : host.pushed) by_name[p.field] = p;
  ASSERT_TRUE(by_name.contains("x25519." + me));
  EXPECT_EQ(by_name.at("x25519." + me).revision, 1);
  // Beside its key, the account's word for it: the signature a sender checks
  // before sealing anything to that key.
  ASSERT_TRUE(by_name.contains("x25519sig." + me));
  {
    auto key = encoding::base64_decode(by_name.at("x25519." + me).value.get<std::string>());
    auto sig = encoding::base64_decode(by_name.at("x25519sig." + me).value.get<std::string>());
    // The lengths must be checked before the copies below, which write into fixed arrays of 32 and
    // 64 bytes and would run past the end on longer input.
    ASSERT_TRUE(key && key->size() == 32 && sig && sig->size() == 64);
    crypto::PublicKey32 k{};
    std::copy(key->begin(), key->end(), k.begin());
    crypto::Signature64 g{};
    std::copy(sig->begin(), sig->end(), g.begin());
    // Verified with the account's public key, not the device's. The signed message is built from
    // the device id and the key together, so the signature vouches for this key on this device.
    EXPECT_TRUE(crypto::ed25519_verify(s->identity()->account.public_key, crypto::mailbox::vouch_message(me, k), g));
  }
  // The push was built from the snapshot, so the server got "alice" although the session now says
  // "bob". The newer name goes out with a later pass because it is still dirty.
  EXPECT_EQ(by_name.at("profile.username").value, "alice");
  auto id = s->identity();
  // Both kinds of field must leave the device sealed, each under its own label and under the field
  // name it is pushed as, since open_value needs both to match.
  for (const auto& [name, label] :
       {std::pair{"profile.avatar", account_seal::kAvatarLabel}, std::pair{"group.g1", account_seal::kGroupLabel}}) {
    const J& sent = by_name.at(name).value;
    EXPECT_TRUE(account_seal::is_sealed(sent)) << name;
    EXPECT_EQ(sent.dump().find("family"), std::string::npos);
    ASSERT_TRUE(account_seal::open_value(label, name, sent, id->account.seed.span())) << name;
  }
  EXPECT_EQ(by_name.at("group.g1").revision, 3);
  EXPECT_EQ(sync.server_fields().size(), host.server_fields.size());
}

}  // namespace
}  // namespace pn::account_link

namespace pn::account_link {
namespace {

TEST(SyncPass, AFieldOverThePushBudgetWaitsWhileSmallerOnesGoOut) {
  test::SessionFixture fx;
  fx.make_account();
  auto s = fx.open();
  const std::string me = *s->identity_manager().device_id();
  const std::string big = fmt::format("device.{}.display_name", me);
  // This value alone is as long as the whole budget, and "device." sorts ahead of "profile." in
  // the dirty set. An oversized field must therefore not stop the ones that come after it.
  ASSERT_TRUE(s->account().apply_profile_field(big, std::string(kProfilePushBudget, 'n')).value_or(false));
  ASSERT_TRUE(s->account().apply_profile_field("profile.username", "alice").value_or(false));
  TestHost host(s);
  FieldSync sync;
  ASSERT_TRUE(sync.sync_fields(host));
  std::set<std::string> sent;
  for (const auto& p : host.pushed) sent.insert(p.field);
  EXPECT_FALSE(sent.contains(big));
  EXPECT_TRUE(sent.contains("profile.username") && sent.contains("x25519." + me));
  // The field that was held back is still dirty, so the edit is not lost and a later pass can
  // consider it again.
  EXPECT_EQ(s->account_server_service().status().profile.dirty, std::set<std::string>{big});
}

}  // namespace
}  // namespace pn::account_link

namespace pn::account_link {
namespace {

// Another device's avatar on the server against this device's own edit:
// the newer one ends on both, and the server keeps its writer.
TEST(SyncPass, TheNewerValueWinsWhicheverDeviceHoldsItAndIsNotPushedBack) {
  const std::string other(64, 'b');
  struct Case {
    const char* what;
    bool local_edit;
    std::int64_t server_offset_s;  // the server value's edit time against the local edit
    bool pushed;
  };
  // The offsets are added to the time of the local edit: with now at 1000, the server's value is
  // dated 1010, 990 and 1000. In the last case there is no local edit to compare with, so the
  // server's value is simply taken over.
  const Case cases[] = {
      {"the server's is newer", true, 10, false},
      {"the local edit is newer", true, -10, true},
      {"only the server has it", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::SessionFixture fx;
    fx.make_account();
    auto s = fx.open();
    auto id = s->identity();
    const std::int64_t now = s->clock().unix_now_ms() / 1000;
    if (c.local_edit) ASSERT_TRUE(s->account().apply_profile_field("profile.avatar", "mine").value_or(false));
    TestHost host(s);
    // Sealing with this session's account seed gives a value the pass can open, as if another
    // device of the same account had written it.
    auto sealed = account_seal::seal_value(account_seal::kAvatarLabel, "profile.avatar", J("theirs"),
                                           id->account.seed.span());
    ASSERT_TRUE(sealed);
    // Revision 4 is what the local edit has to beat when it is newer, which is why the expected
    // push carries 4 + 1 = 5.
    host.server_fields["profile.avatar"] = {"profile.avatar", *sealed, 4, now + c.server_offset_s, other};

    FieldSync sync;
    ASSERT_TRUE(sync.sync_fields(host));
    std::vector<std::int64_t> revisions;
    for (const auto& p : host.pushed)
      if (p.field == "profile.avatar") revisions.push_back(p.revision);
    const LinkState link = s->account_server_service().status();
    const auto& held = host.server_fields.at("profile.avatar");
    if (c.pushed) {
      // Above the server's revision, so no device's merge takes it for older.
      EXPECT_EQ(revisions, std::vector<std::int64_t>{5});
      EXPECT_EQ(held.writer, *s->identity_manager().device_id());
      EXPECT_EQ(link.avatar, "mine");
    } else {
      EXPECT_TRUE(revisions.empty());
      EXPECT_EQ(held.writer, other);
      EXPECT_EQ(link.avatar, "theirs");
    }
    EXPECT_TRUE(link.profile.dirty.empty());

    // A second pass has nothing of the profile to push.
    host.pushed.clear();
    ASSERT_TRUE(sync.sync_fields(host));
    // rfind from position 0 can match only at the start, so this is a prefix test: the device's
    // key and its signature may be sent again, but no profile field may.
    for (const auto& p : host.pushed) EXPECT_EQ(p.field.rfind("x25519", 0), 0u) << p.field;
  }
}

}  // namespace
}  // namespace pn::account_link
