// A friend's devices as they change after the friendship: a device the
// friend shares later is recorded and served on the relay however this
// device learns of it (its listing, a presence report naming it, a relayed
// sender nobody listens to yet); the look-ups are bounded; a friendship the
// server no longer holds reads as such; a refresh pins a bounded number of
// new friends; the presence subscription follows the friends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/session/friends/friends_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace pn::friends {
namespace {

using test_support::FakeAccount;
using test_support::Rig;

bool served(Rig& rig, const std::string& device) {
  const auto subs = rig.ctx->subscribed();
  return std::any_of(subs.begin(), subs.end(), [&](const std::vector<std::string>& ids) {
    return std::find(ids.begin(), ids.end(), device) != ids.end();
  });
}

std::size_t key_fetches(Rig& rig, const std::string& account) {
  return static_cast<std::size_t>(std::count(rig.api->requests.begin(), rig.api->requests.end(), "GET keys " + account));
}

bool settled(Rig& rig) {
  return test::eventually([&] { return rig.service->sweep_tasks() == 0; });
}

TEST(FriendDevices, ADeviceSharedAfterTheFriendshipIsServedHoweverItIsLearnt) {
  enum class Way { Listing, PresenceReport, RelayedSender };
  for (const Way way : {Way::Listing, Way::PresenceReport, Way::RelayedSender}) {
    SCOPED_TRACE(static_cast<int>(way));
    Rig rig;
    const FakeAccount before{1}, after{1, {10}};
    rig.befriend(before);  // friends, nothing shared yet
    rig.service->friend_recv_sweep({before.id});
    ASSERT_TRUE(settled(rig));
    EXPECT_TRUE(rig.service->friend_device_ids(before.id).empty());

    rig.api->keys[after.id] = after.keys_resp();  // the friend's privacy switch, turned on
    const std::string device = FakeAccount::device_id(10);
    switch (way) {
      case Way::Listing: ASSERT_TRUE(rig.service->list_friend_devices(after.id)); break;
      case Way::PresenceReport: rig.service->apply_friend_presence(after.id, true, std::vector<std::string>{device}); break;
      case Way::RelayedSender: rig.service->seek_relay_sender(device); break;
    }
    ASSERT_TRUE(settled(rig));
    EXPECT_EQ(rig.service->friend_device_ids(after.id), std::vector<std::string>{device});
    EXPECT_TRUE(served(rig, device));
  }
}

TEST(FriendDevices, LookUpsAreBoundedPerRoundPerFriendAndPerReport) {
  Rig rig;
  std::vector<FakeAccount> friends;
  for (std::uint8_t i = 1; i <= 20; ++i) friends.emplace_back(i);
  for (const auto& f : friends) rig.befriend(f);
  test::LogCapture logs;
  // A sender no friend discloses: one round fetches 16 listings at most.
  rig.service->seek_relay_sender(std::string(64, 'e'));
  ASSERT_TRUE(settled(rig));
  std::size_t fetched = 0;
  for (const auto& f : friends) fetched += key_fetches(rig, f.id);
  EXPECT_EQ(fetched, kMaxRelooksPerRound);
  EXPECT_EQ(logs.with_message("relayed sender not served: no friend discloses this device to this one").size(), 1u);
  // Within 10 s no listing is fetched again for another sender; the four
  // left are.
  rig.service->seek_relay_sender(std::string(64, 'f'));
  ASSERT_TRUE(settled(rig));
  fetched = 0;
  for (const auto& f : friends) fetched += key_fetches(rig, f.id);
  EXPECT_EQ(fetched, 20u);

  // A report naming a device the listing does not disclose costs one fetch,
  // not one per report.
  const FakeAccount& a = friends.front();
  const std::size_t before = key_fetches(rig, a.id);
  rig.clock->advance(kRelookFloor);
  for (int i = 0; i < 3; ++i) {
    rig.service->apply_friend_presence(a.id, true, std::vector<std::string>{std::string(64, 'u')});
    ASSERT_TRUE(settled(rig));
    rig.clock->advance(kRelookFloor);
  }
  EXPECT_EQ(key_fetches(rig, a.id), before + 1);
  // Overlong ids and strangers' reports start nothing.
  rig.service->seek_relay_sender(std::string(129, 'a'));
  rig.service->apply_friend_presence(FakeAccount{99}.id, true, std::vector<std::string>{std::string(64, 'v')});
  ASSERT_TRUE(settled(rig));
  EXPECT_EQ(key_fetches(rig, FakeAccount{99}.id), 0u);
}

TEST(FriendDevices, AFriendshipTheServerNoLongerHoldsReadsAsEnded) {
  Rig rig;
  const FakeAccount gone{1}, stays{2}, alone{3};
  rig.befriend(gone);
  rig.befriend(stays);
  rig.api->listing = {{stays.id, ""}};
  rig.api->keys.erase(gone.id);  // the server's uniform miss on the friend graph
  auto ended = rig.service->list_friend_devices(gone.id);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(ended.error().message(), "account " + gone.id +
                                         " is no longer a friend: the friendship was ended (removed, or this account "
                                         "was blocked) [E-5C09]");
  EXPECT_TRUE(friendship_unlisted(ended.error()));
  EXPECT_EQ(rig.raw(gone.id)->level, ContactLevel::Removed);

  // The only friend: the guarded refresh keeps it, and the caller still
  // reads that the friendship is over.
  Rig lone;
  lone.befriend(alone);
  lone.api->keys.erase(alone.id);
  auto kept = lone.service->list_friend_devices(alone.id);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_NE(kept.error().message().find("is no longer a friend"), std::string::npos) << kept.error().message();
  EXPECT_EQ(lone.raw(alone.id)->level, ContactLevel::Friend);
  // A listing that could not be fetched is no such verdict.
  lone.server->refusal = PnError::transport("server down");
  auto down = lone.service->list_friend_devices(alone.id);
  ASSERT_FALSE(down);
  EXPECT_FALSE(friendship_unlisted(down.error()));
}

TEST(FriendDevices, ARefreshPinsSixteenNewFriendsAndTheNextOneTheRest) {
  Rig rig;
  std::vector<FakeAccount> listed;
  for (std::uint8_t i = 1; i <= 20; ++i) {
    listed.emplace_back(i);
    rig.api->keys[listed.back().id] = listed.back().keys_resp();
    rig.api->listing.push_back({listed.back().id, ""});
  }
  ASSERT_TRUE(rig.service->refresh_friends());
  EXPECT_EQ(rig.service->friends_snapshot().size(), kMaxPinsPerRefresh);
  ASSERT_TRUE(rig.service->refresh_friends());
  EXPECT_EQ(rig.service->friends_snapshot().size(), 20u);
}

TEST(FriendDevices, ThePresenceSubscriptionFollowsTheFriends) {
  Rig rig;
  const FakeAccount a{1}, b{2};
  rig.api->keys[a.id] = a.keys_resp();
  rig.api->keys[b.id] = b.keys_resp();
  ASSERT_TRUE(rig.runtime->block_on(rig.service->self_heal_friend(a.id)));
  ASSERT_TRUE(rig.runtime->block_on(rig.service->self_heal_friend(b.id)));
  ASSERT_FALSE(rig.ctx->followed.empty());
  std::vector<std::string> both{a.id, b.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(rig.ctx->followed.back(), both);
  ASSERT_TRUE(rig.service->unfriend(a.id));
  EXPECT_EQ(rig.ctx->followed.back(), std::vector<std::string>{b.id});
  ASSERT_TRUE(rig.service->block_account(b.id));
  EXPECT_TRUE(rig.ctx->followed.back().empty());
  // A block is refused for an id no account can have.
  auto refused = rig.service->block_account(std::string(129, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "an account id is 1 to 128 bytes, not 129");
}

}  // namespace
}  // namespace pn::friends
