// Friend presence and the friend pushes over the service alone: the rows a
// report makes and the one event per flip; the removal budget per
// signalling connection, a removal deferred behind a running transfer, the
// accepted friend's event only once its pin holds (a block stays a block),
// the listener slot, and the settled offer's status.
#include <gtest/gtest.h>

#include "core/session/friends/friends_fixture.hpp"
#include "domain/record/store_file.hpp"
#include "services/discovery/unified/friend.hpp"
#include "support/log_capture.hpp"

namespace pn::friends {
namespace {

using test_support::FakeAccount;
using test_support::Rig;

std::vector<FriendEvent> presence_events(const Rig& rig) {
  std::vector<FriendEvent> out;
  for (const auto& e : rig.heard->events)
    if (e.kind == FriendEvent::Kind::FriendPresence) out.push_back(e);
  return out;
}

const UnifiedDevice* row(Rig& rig, const std::string& key, std::vector<UnifiedDevice>& keep) {
  keep = rig.hub->snapshot({});
  for (const auto& r : keep)
    if (r.key == key) return &r;
  return nullptr;
}

TEST(FriendPresence, AFlipSendsOneEventAndTheRowsFollowTheReport) {
  Rig rig;
  const FakeAccount a{1, {10, 11}, "ann"};
  rig.befriend(a);
  {
    auto r = *rig.raw(a.id);
    r.handle = a.username;
    merge_contact_field(*rig.books->contacts.lock(), r, 1, "w");
  }
  const std::string d10 = FakeAccount::device_id(10), d11 = FakeAccount::device_id(11);
  rig.service->apply_friend_presence(a.id, true, std::nullopt);
  rig.service->apply_friend_presence(a.id, true, std::nullopt);
  ASSERT_EQ(presence_events(rig).size(), 1u);
  EXPECT_TRUE(presence_events(rig)[0].online);
  std::vector<UnifiedDevice> rows;
  // Without known devices the friend stands as a placeholder on the server.
  const auto* placeholder = row(rig, "friend:" + a.id, rows);
  ASSERT_NE(placeholder, nullptr);
  EXPECT_TRUE(placeholder->on_server);
  EXPECT_EQ(placeholder->display_name, "ann");
  EXPECT_EQ(rig.service->friends_snapshot()[0].online, true);

  rig.service->apply_friend_presence(a.id, false, std::nullopt);
  ASSERT_EQ(presence_events(rig).size(), 2u);
  EXPECT_FALSE(presence_events(rig)[1].online);

  // Known devices: a listed one gets its row and the placeholder goes; an
  // unknown listed id makes none.
  rig.service->set_friend_devices(a.id, {{d10, std::nullopt}, {d11, std::nullopt}});
  rig.service->apply_friend_presence(a.id, true, std::vector<std::string>{d10, std::string(64, 'f')});
  EXPECT_NE(row(rig, d10, rows), nullptr);
  EXPECT_TRUE(row(rig, d10, rows)->on_server);
  EXPECT_EQ(row(rig, d11, rows), nullptr);
  EXPECT_EQ(row(rig, std::string(64, 'f'), rows), nullptr);
  EXPECT_EQ(row(rig, "friend:" + a.id, rows), nullptr);

  // An empty list keeps the account online and takes its device rows down.
  rig.service->apply_friend_presence(a.id, true, std::vector<std::string>{});
  EXPECT_FALSE(row(rig, d10, rows)->on_server);
  EXPECT_TRUE(unified::friend_rows::account_present(*rig.hub, a.id));
  // A list of only unknown ids is a report without a list: the rows follow the flag.
  rig.service->apply_friend_presence(a.id, true, std::vector<std::string>{std::string(64, 'e')});
  EXPECT_TRUE(row(rig, d10, rows)->on_server);
  EXPECT_EQ(presence_events(rig).size(), 3u);
}

// A program that ended says no goodbye: presence nobody confirms lapses, in
// the friends list, on the friend's placeholder and on its device rows; a
// confirmation in time keeps it, and the next report after a lapse is a flip.
TEST(FriendPresence, UnconfirmedPresenceLapses) {
  Rig rig;
  const FakeAccount a{1, {10}}, b{2};
  rig.befriend(a);
  rig.befriend(b);
  const std::string d10 = FakeAccount::device_id(10);
  rig.service->set_friend_devices(a.id, {{d10, std::nullopt}});
  rig.service->apply_friend_presence(a.id, true, std::vector<std::string>{d10});
  rig.service->apply_friend_presence(b.id, true, std::nullopt);
  const auto online = [&](const FakeAccount& f) {
    for (const auto& r : rig.service->friends_snapshot())
      if (r.account_id == f.id) return r.online;
    return false;
  };
  const auto sweep = [&] {
    auto reg = rig.hub->registry.lock();
    return reg->sweep(rig.clock->monotonic_ms());
  };
  rig.clock->advance(std::chrono::milliseconds(60'000));
  rig.service->apply_friend_presence(b.id, true, std::nullopt);
  rig.clock->advance(std::chrono::milliseconds(30'001));
  const auto changes = sweep();
  EXPECT_FALSE(online(a));
  EXPECT_TRUE(online(b)) << "confirmed 30 s ago";
  std::vector<UnifiedDevice> rows;
  ASSERT_NE(row(rig, d10, rows), nullptr);
  EXPECT_FALSE(row(rig, d10, rows)->on_server);
  EXPECT_EQ(row(rig, d10, rows)->link_state, UnifiedLinkState::Offline);
  ASSERT_NE(row(rig, "friend:" + b.id, rows), nullptr);
  EXPECT_TRUE(row(rig, "friend:" + b.id, rows)->on_server);
  ASSERT_EQ(changes.size(), 1u) << "the lapsed device row is told to the page";
  EXPECT_EQ(changes[0].key(), d10);
  rig.clock->advance(std::chrono::milliseconds(60'000));
  sweep();
  EXPECT_FALSE(online(b));
  EXPECT_FALSE(row(rig, "friend:" + b.id, rows)->on_server);

  const auto before = presence_events(rig).size();
  rig.service->apply_friend_presence(a.id, true, std::vector<std::string>{d10});
  ASSERT_EQ(presence_events(rig).size(), before + 1);
  EXPECT_TRUE(presence_events(rig).back().online);
  EXPECT_TRUE(online(a));
}

TEST(FriendPresence, ReportsOfStrangersBlocksAndOverlongIdsAreDropped) {
  Rig rig;
  const FakeAccount a{1}, blocked{2};
  rig.befriend(a);
  rig.befriend(blocked);
  block_contact(*rig.books->contacts.lock(), blocked.id, 1, "w");
  for (const auto& id : {blocked.id, std::string(64, 'c'), std::string(129, 'a')})
    rig.service->apply_friend_presence(id, true, std::nullopt);
  EXPECT_TRUE(presence_events(rig).empty());
  EXPECT_TRUE(rig.hub->snapshot({}).empty());
  // 128 bytes is still an id the store could hold.
  const std::string long_id(128, 'b');
  ContactRecord r;
  r.account_id = long_id;
  merge_contact_field(*rig.books->contacts.lock(), r, 1, "w");
  rig.service->apply_friend_presence(long_id, true, std::nullopt);
  EXPECT_EQ(presence_events(rig).size(), 1u);
}

TEST(FriendPresence, AFullListMakesNoNewRowsButTheAccountStillFlips) {
  Rig rig;
  const FakeAccount a{1};
  rig.befriend(a);
  {
    auto reg = rig.hub->registry.lock();
    for (int i = 0; i < 100; ++i) {
      auto d = new_unified_device("row" + std::to_string(i));
      reg->rows.emplace(d.key, d);
    }
  }
  rig.service->apply_friend_presence(a.id, true, std::nullopt);
  EXPECT_EQ(rig.hub->registry.lock()->rows.size(), 100u);
  EXPECT_TRUE(unified::friend_rows::account_present(*rig.hub, a.id));
  EXPECT_EQ(presence_events(rig).size(), 1u);
}

TEST(FriendPushes, ThreeRemovalsPerConnectionTheRestWaitsForTheRefresh) {
  Rig rig;
  const FakeAccount f[] = {FakeAccount{1}, FakeAccount{2}, FakeAccount{3}, FakeAccount{4}};
  for (const auto& a : f) rig.befriend(a);
  const auto removed = [&](const FakeAccount& a) { return rig.raw(a.id)->level == ContactLevel::Removed; };
  test::LogCapture logs;
  for (int i = 0; i < 3; ++i)
    rig.runtime->block_on(rig.service->on_push(signalling::SignalPush{"friend_removed", f[i].id}));
  EXPECT_TRUE(removed(f[0]) && removed(f[1]) && removed(f[2]));
  EXPECT_EQ(rig.heard->changed(), 3u);
  rig.runtime->block_on(rig.service->on_push(signalling::SignalPush{"friend_removed", f[3].id}));
  EXPECT_FALSE(removed(f[3]));
  auto spent = logs.with_message(
      "friend_removed push budget spent for this WS connection — refusing further push-driven teardowns (the "
      "G1-guarded list_friends refresh converges instead)");
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_EQ(spent[0].field("spent"), "3");
  EXPECT_EQ(spent[0].field("max"), "3");
  // A frame for an account that is no friend now spends nothing and says nothing.
  logs.clear();
  rig.service->client_stopped();
  rig.runtime->block_on(rig.service->on_push(signalling::SignalPush{"friend_removed", f[0].id}));
  EXPECT_TRUE(logs.events().empty());
  EXPECT_EQ(rig.service->removals_spent(), 0u);
  rig.runtime->block_on(rig.service->on_push(signalling::SignalPush{"friend_removed", f[3].id}));
  EXPECT_TRUE(removed(f[3]));
  EXPECT_EQ(rig.service->removals_spent(), 1u);
}

TEST(FriendPushes, ARemovalWaitsWhileATransferWithTheFriendRuns) {
  Rig rig;
  const FakeAccount a{1};
  rig.befriend(a);
  const std::string device = FakeAccount::device_id(10);
  rig.service->set_friend_devices(a.id, {{device, std::nullopt}});
  rig.transfers->apply({device, sm::TransferRole::Sender, "s1"}, sm::PeerTransferTable::State::Active, std::nullopt,
                       "test");
  test::LogCapture logs;
  rig.runtime->block_on(rig.service->on_push(signalling::SignalPush{"friend_removed", a.id}));
  EXPECT_EQ(rig.raw(a.id)->level, ContactLevel::Friend);
  EXPECT_EQ(logs.with_message("friend_removed push DEFERRED: a transfer with one of this friend's devices is running "
                              "(list_friends converges it)")
                .size(),
            1u);
  EXPECT_EQ(rig.service->removals_spent(), 0u);
}

// Only the user's own answer lifts a block: an acceptance push leaves it,
// and one whose served key differs from the block's is a pin mismatch.
TEST(FriendPushes, AnAcceptancePushLeavesABlockBlocked) {
  Rig rig;
  const FakeAccount a{1}, b{2};
  rig.befriend(a);
  block_contact(*rig.books->contacts.lock(), a.id, 1, "w");
  const auto before = rig.books->contacts.lock()->fields.at("contact." + a.id);
  rig.runtime->block_on(rig.service->on_push(signalling::SignalPush{"friend_accepted", a.id}));
  EXPECT_EQ(rig.raw(a.id)->level, ContactLevel::Blocked);
  EXPECT_EQ(rig.books->contacts.lock()->fields.at("contact." + a.id).rev, before.rev);

  ContactRecord other;
  other.account_id = b.id;
  other.level = ContactLevel::Blocked;
  other.pubkey = a.keys.public_key;  // not the key the server serves for b
  merge_contact_field(*rig.books->contacts.lock(), other, 1, "w");
  rig.api->keys[b.id] = b.keys_resp();
  test::LogCapture logs;
  rig.runtime->block_on(rig.service->on_push(signalling::SignalPush{"friend_accepted", b.id}));
  auto failed = logs.with_message("friend pin/self-heal failed (best-effort)");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].field("error").value_or("").find("pin mismatch for account " + b.id), std::string::npos);
  EXPECT_EQ(rig.raw(b.id)->level, ContactLevel::Blocked);
  EXPECT_EQ(rig.raw(b.id)->pubkey, a.keys.public_key);
  std::size_t accepted = 0;
  for (const auto& e : rig.heard->events) accepted += e.kind == FriendEvent::Kind::FriendAccepted;
  EXPECT_EQ(accepted, 0u);
  EXPECT_EQ(logs.with_message("friend_accepted push not shown: the account could not be pinned as a friend here").size(),
            1u);
}

// The listener slot: without a listener the change is still stored and
// persisted, only its event is lost; a second listener replaces the first.
TEST(FriendEvents, ChangesOutliveAMissingListenerAndTheLastRegisteredHearsThem) {
  Rig rig;
  const FakeAccount a{1}, b{2};
  rig.befriend(a);
  rig.befriend(b);
  rig.events->set_listener(nullptr);
  rig.runtime->block_on(rig.service->on_push(signalling::SignalPush{"friend_removed", a.id}));
  EXPECT_EQ(rig.raw(a.id)->level, ContactLevel::Removed);
  auto disk = record::load_store_file<ContactStore>(rig.dir.path() / "contacts.json").value;
  ASSERT_TRUE(contact_store::get_raw(disk, a.id));
  EXPECT_EQ(contact_store::get_raw(disk, a.id)->level, ContactLevel::Removed);
  EXPECT_TRUE(rig.heard->events.empty());

  auto second = std::make_shared<test_support::RecordingListener>();
  rig.events->set_listener(rig.heard);
  rig.events->set_listener(second);
  rig.runtime->block_on(rig.service->on_push(signalling::SignalPush{"friend_removed", b.id}));
  EXPECT_TRUE(rig.heard->events.empty());
  EXPECT_EQ(second->changed(), 1u);
}

struct Settled final : OfferSettle {
  void dismiss_or_reprompt(const std::string& offer, const std::string& status) override {
    seen.emplace_back(offer, status);
  }
  std::vector<std::pair<std::string, std::string>> seen;
};

TEST(FriendPushes, RequestsAcceptancesAndSettledOffersReachTheirOwners) {
  auto settled = std::make_shared<Settled>();
  Rig rig(settled);
  const FakeAccount a{1}, forged{2};
  // An acceptance the server's keys do not back (an account that never
  // befriended this one) is not shown; one they back is, pinned.
  test::LogCapture logs;
  rig.runtime->block_on(rig.service->on_push(signalling::SignalPush{"friend_accepted", forged.id}));
  EXPECT_TRUE(rig.heard->events.empty());
  EXPECT_FALSE(rig.raw(forged.id));
  EXPECT_EQ(logs.with_message("friend_accepted push not shown: the account could not be pinned as a friend here").size(),
            1u);
  rig.api->keys[a.id] = a.keys_resp();
  rig.runtime->block_on(rig.service->on_push(signalling::SignalPush{"friend_accepted", a.id}));
  rig.runtime->block_on(rig.service->on_push(signalling::SignalPush{"friend_request", {}, a.id}));
  std::vector<FriendEvent> shown;
  for (const auto& e : rig.heard->events)
    if (e.kind != FriendEvent::Kind::FriendsChanged) shown.push_back(e);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].kind, FriendEvent::Kind::FriendAccepted);
  EXPECT_EQ(shown[0].account, a.id);
  EXPECT_EQ(shown[1].kind, FriendEvent::Kind::FriendRequest);
  EXPECT_EQ(rig.raw(a.id)->level, ContactLevel::Friend);

  for (const char* status : {"canceled", "cancelled", "expired", "declined", ""}) {
    signalling::SignalPush p;
    p.t = "offer_settled";
    p.offer_id = "o";
    p.status = status;
    rig.runtime->block_on(rig.service->on_push(p));
  }
  EXPECT_EQ(settled->seen, (std::vector<std::pair<std::string, std::string>>{
                               {"o", "cancelled"}, {"o", "cancelled"}, {"o", "expired"}, {"o", "settled"}, {"o", "settled"}}));
}

}  // namespace
}  // namespace pn::friends
