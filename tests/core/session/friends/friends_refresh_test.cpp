// The friends refresh over a fake server: removals and their guard, pins of
// newly listed friends (and what must never be pinned), the names written
// back, the access-list mirror and its guard against a change made while
// its request was out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/session/friends/friends_fixture.hpp"
#include "domain/record/store_file.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace pn::friends {
namespace {

using test_support::FakeAccount;
using test_support::Rig;

// Runs the friends service against a scripted server and checks what each call leaves behind.
// Tests seed the contact store, set the listing, keys or access lists on rig.api, then call
// refresh_friends, mirror_device_acls or friend_recv_sweep. Effects are read from the raw record
// and its revision, contacts.json, the listener's events and the log. Log messages are matched by
// their full text, so rewording one in the service breaks a test here.
TEST(FriendsRefresh, TwoOfThreeListedTombstoneTheThirdAtItsNextRevision) {
  Rig rig;
  const FakeAccount a{1}, b{2}, c{3};
  for (const auto* f : {&a, &b, &c}) rig.befriend(*f);
  const std::uint64_t rev = rig.books->contacts.lock()->fields.at("contact." + c.id).rev;
  // c is left out, while a and b confirm two of the three pins. That is enough for the guard to
  // let c's removal through.
  rig.api->listing = {{a.id, ""}, {b.id, ""}};
  test::LogCapture logs;
  auto rows = rig.service->refresh_friends();
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_EQ(rig.raw(c.id)->level, ContactLevel::Removed);
  // A removal costs exactly one revision: a field at revision 1 ends at 2.
  EXPECT_EQ(rig.books->contacts.lock()->fields.at("contact." + c.id).rev, rev + 1);
  EXPECT_EQ(rig.raw(a.id)->level, ContactLevel::Friend);
  EXPECT_GE(rig.heard->changed(), 1u);
  EXPECT_EQ(rig.ctx->reconcile, rig.now_s());
  EXPECT_TRUE(logs.with_message("friends listing confirms no local pin — refusing to converge removals (G1)").empty());
  // The store on disk holds the tombstone.
  auto disk = record::load_store_file<ContactStore>(rig.dir.path() / "contacts.json").value;
  EXPECT_EQ(contact_store::get_raw(disk, c.id)->level, ContactLevel::Removed);
  EXPECT_EQ(disk.owner_account, rig.ctx->me.id);
}

// A listing is evidence of removal only if it confirms at least one local pin. The second case has
// one entry, yet neither a nor b is in it, so the guard must go by matches and not by length: it
// logs pinned 2 and listed 1.
TEST(FriendsRefresh, AListingThatConfirmsNoLocalFriendRemovesNobody) {
  const FakeAccount a{1}, b{2}, stranger{9};
  const struct {
    const char* what;
    std::vector<server_api::FriendEntry> listing;
    std::size_t pinned;
  } cases[] = {
      {"an empty listing", {}, 2},
      {"a listing of other accounts", {{stranger.id, ""}}, 2},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.befriend(a);
    rig.befriend(b);
    // A marker that differs from the current time, so a reconcile stamp made by the guarded
    // refresh would show.
    rig.ctx->reconcile = 17;
    rig.api->listing = c.listing;
    test::LogCapture logs;
    auto rows = rig.service->refresh_friends();
    ASSERT_TRUE(rows) << c.what;
    auto g1 = logs.with_message("friends listing confirms no local pin — refusing to converge removals (G1)");
    ASSERT_EQ(g1.size(), 1u) << c.what;
    EXPECT_EQ(g1[0].field("pinned"), std::to_string(c.pinned)) << c.what;
    EXPECT_EQ(g1[0].field("listed"), std::to_string(c.listing.size())) << c.what;
    EXPECT_EQ(rig.raw(a.id)->level, ContactLevel::Friend) << c.what;
    EXPECT_EQ(rig.raw(b.id)->level, ContactLevel::Friend) << c.what;
    EXPECT_EQ(rig.ctx->reconcile, 17) << c.what;
    EXPECT_EQ(*rows, rig.service->friends_snapshot()) << c.what;
  }
}

// The listed id has to follow from the served key. The second Rig serves impostor's key under
// fresh's id; the refresh still succeeds, because a failed pin is only logged.
TEST(FriendsRefresh, ANewlyListedFriendIsPinnedOnlyUnderAKeyThatHashesToItsId) {
  Rig rig;
  const FakeAccount fresh{5, {50, 51}, "eve"}, impostor{6};
  rig.api->listing = {{fresh.id, "eve"}};
  rig.api->keys[fresh.id] = fresh.keys_resp();
  auto rows = rig.service->refresh_friends();
  ASSERT_TRUE(rows);
  auto pinned = rig.raw(fresh.id);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->level, ContactLevel::Friend);
  EXPECT_EQ(pinned->pubkey, fresh.keys.public_key);
  EXPECT_EQ(pinned->handle, "eve");
  // Pin and name together take one revision; a separate bump for the handle would give 2.
  EXPECT_EQ(rig.books->contacts.lock()->fields.at("contact." + fresh.id).rev, 1u);

  // Another account's key served for an id: nothing written, the warning says why.
  Rig other;
  other.api->listing = {{fresh.id, ""}};
  other.api->keys[fresh.id] = impostor.keys_resp();
  test::LogCapture logs;
  ASSERT_TRUE(other.service->refresh_friends());
  EXPECT_FALSE(other.raw(fresh.id));
  EXPECT_FALSE(std::filesystem::exists(other.dir.path() / "contacts.json"));
  auto warn = logs.with_message("friend pin/self-heal failed (best-effort)");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("error"),
            "account id " + fresh.id + " does not match served pubkey (got " + impostor.id + ")");
  EXPECT_EQ(other.heard->changed(), 0u);
}

TEST(FriendsRefresh, ABlockedContactTheServerListsStaysBlocked) {
  Rig rig;
  const FakeAccount a{1}, other_key{2};
  rig.befriend(a);
  friends::block_contact(*rig.books->contacts.lock(), a.id, rig.now_s(), std::string(64, 'd'));
  rig.api->listing = {{a.id, "ann"}};
  // The first pass serves the key already pinned, the second the same response with another
  // account's key. Neither may lift the block or replace the stored key.
  for (const auto& served : {a.keys_resp(), [&] {
         auto r = a.keys_resp();
         r.account_pubkey = encoding::base64_encode(other_key.keys.public_key);
         return r;
       }()}) {
    rig.api->keys[a.id] = served;
    ASSERT_TRUE(rig.service->refresh_friends());
    EXPECT_EQ(rig.raw(a.id)->level, ContactLevel::Blocked);
    EXPECT_EQ(rig.raw(a.id)->pubkey, a.keys.public_key);
  }
}

TEST(FriendsRefresh, NamesAreWrittenBackCutAndRowsKeepThemWhole) {
  Rig rig;
  const FakeAccount a{1}, b{2};
  rig.befriend(a);
  rig.befriend(b);
  auto bobby = *rig.raw(b.id);
  bobby.handle = "bobby";
  merge_contact_field(*rig.books->contacts.lock(), bobby, 1, "w");
  // The returned row shows all 300 characters, while the stored handle is cut to 128. The empty
  // name listed for b does not erase the stored one.
  const std::string long_name(300, 'n');
  rig.api->listing = {{a.id, long_name}, {b.id, ""}};
  const auto rev = rig.books->contacts.lock()->fields.at("contact." + a.id).rev;
  auto rows = rig.service->refresh_friends();
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].handle, long_name);
  EXPECT_EQ(rig.raw(a.id)->handle, std::string(128, 'n'));
  {
    // Written back in place: no new revision for the field sync to push.
    auto store = rig.books->contacts.lock();
    EXPECT_EQ(store->fields.at("contact." + a.id).rev, rev);
    EXPECT_EQ(store->fields.at("contact." + a.id).writer, std::string(64, 'd'));
  }
  EXPECT_EQ((*rows)[1].handle, "bobby");
}

TEST(FriendsRefresh, TheMirrorTakesTheServersListUnlessTheUserChangedItMeanwhile) {
  Rig rig;
  const FakeAccount a{1}, b{2};
  rig.befriend(a);
  rig.befriend(b);
  // 301 entries are served for a. The empty one has to go before the cap of 256 applies: capping
  // first would keep it plus dev000 to dev254 and leave only 255 usable ids.
  std::vector<std::string> served = {""};
  for (int i = 0; i < 300; ++i) served.push_back(fmt::format("dev{:03}", i));
  rig.api->acls[a.id] = served;
  rig.api->acls[b.id] = {"server-says"};
  // Puts the user's change between the start of b's mirror and its write. The mirror must then
  // discard the server's answer and return false.
  rig.api->during_acl_get = [&](const std::string& account) {
    if (account != b.id) return;
    ASSERT_TRUE(contact_store::set_device_acl(*rig.books->contacts.lock(), b.id, {"user-says"}, 1, "w"));
  };
  // A failed save does not undo the mirror: a's call still returns true and memory holds the list.
  // One failure is logged, not two, since b's refused mirror has nothing to save.
  rig.storage->fail_writes_of("contacts.json");
  test::LogCapture logs;
  EXPECT_TRUE(rig.runtime->block_on(rig.service->mirror_device_acls(a.id)));
  EXPECT_FALSE(rig.runtime->block_on(rig.service->mirror_device_acls(b.id)));
  auto acl = rig.raw(a.id)->device_acl;
  ASSERT_EQ(acl.size(), 256u);
  EXPECT_EQ(acl.front(), "dev000");
  EXPECT_EQ(rig.raw(b.id)->device_acl, std::vector<std::string>{"user-says"});
  EXPECT_EQ(logs.with_message("persist after device-ACL mirror failed").size(), 1u);
}

// An error must not pass for an empty listing: it reaches the caller, the friend stays and the
// listener hears nothing.
TEST(FriendsRefresh, AFailedListingChangesNothing) {
  Rig rig;
  const FakeAccount a{1};
  rig.befriend(a);
  rig.api->fail_listing = ServerApiError::of(ServerApiError::Kind::RateLimited, "slow down");
  auto rows = rig.service->refresh_friends();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "rate limited: slow down [E-5601]");
  EXPECT_EQ(rig.raw(a.id)->level, ContactLevel::Friend);
  EXPECT_EQ(rig.heard->changed(), 0u);
}

TEST(FriendsSweep, KnownDevicesAreSubscribedAtOnceAndColdOnesAfterTheirKeys) {
  Rig rig;
  const FakeAccount warm{1, {10, 11}}, cold{2, {20, 21, 22}};
  rig.befriend(warm);
  rig.befriend(cold);
  // Known device ids make an account warm. cold has none here, so its keys must be fetched before
  // there is a device to subscribe.
  rig.service->set_friend_devices(warm.id, {{FakeAccount::device_id(10), std::nullopt}, {FakeAccount::device_id(11), std::nullopt}});
  test::LogCapture logs;
  rig.service->friend_recv_sweep({cold.id});
  auto split = logs.with_message("friend recv sweep: warm (synchronous subscribe) vs cold (async key-fetch)");
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(split[0].field("warm"), "0");
  EXPECT_EQ(split[0].field("cold"), "1");
  // The cold account's fetch runs beside this call and may end before or
  // after it; the warm account is subscribed within the call either way.
  const std::vector<std::string> warm_devices{FakeAccount::device_id(10), FakeAccount::device_id(11)};
  const std::vector<std::string> cold_devices{FakeAccount::device_id(20), FakeAccount::device_id(21),
                                              FakeAccount::device_id(22)};
  rig.service->friend_recv_sweep({warm.id});
  EXPECT_THAT(rig.ctx->subscribed(), ::testing::Contains(warm_devices));
  // The cold account's ids are certain to be there only once its task has ended, so the checks
  // below wait for it.
  ASSERT_TRUE(test::eventually([&] { return rig.service->sweep_tasks() == 0; }));
  EXPECT_EQ(rig.service->friend_device_ids(cold.id), cold_devices);
  EXPECT_THAT(rig.ctx->subscribed(), ::testing::Contains(cold_devices));
  const auto subs = rig.ctx->subscribed();
  // The second sweep named only warm, so the cold devices must not be subscribed again.
  EXPECT_EQ(std::count(subs.begin(), subs.end(), cold_devices), 1);
}

}  // namespace
}  // namespace pn::friends
