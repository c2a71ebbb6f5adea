/*
 * Checks how UnifiedRegistry turns reports about devices into rows and into lists of changes. A
 * row holds what is known of one device, while its lanes, kept under the same key, record per
 * channel whether it is up and since when. Tests put rows and aliases straight into the registry's
 * tables, report lanes with explicit millisecond times, then call sweep, a removal or a merge and
 * compare both the returned changes and the state left behind. Lanes can exist without a row, and
 * a row survives the loss of its last lane if it has a relation such as pairing.
 */
#include "services/discovery/engine/unified_devices/registry.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "support/log_capture.hpp"

namespace pn {
namespace {

// Parentheses are needed: with braces this would be the two-character string "@a", since 64 is the
// code of @.
const std::string kDev(64, 'a');

// Replaces a row already under this key. It makes no alias and no lane, so a test adds those
// itself when it needs them.
UnifiedDevice& add_row(UnifiedRegistry& reg, const std::string& key) {
  auto& r = reg.rows[key] = new_unified_device(key);
  return r;
}

// Drops the keys but keeps the order, so a test can compare the whole sequence of changes.
std::vector<UnifiedChange::Kind> kinds(const UnifiedChanges& c) {
  std::vector<UnifiedChange::Kind> out;
  for (const auto& x : c) out.push_back(x.kind);
  return out;
}

TEST(UnifiedDevice, DisplayNameFollowsPriorityAndTrims) {
  auto d = new_unified_device("k");
  offer_display_name(d, "  Desk  ", 2);
  EXPECT_EQ(d.display_name, "Desk");
  EXPECT_EQ(d.name_priority, 2);
  // A lower priority never displaces a name, while an equal one does, so among equals the latest
  // offer holds.
  offer_display_name(d, "Friend name", 1);
  EXPECT_EQ(d.display_name, "Desk");
  offer_display_name(d, "Later", 2);
  EXPECT_EQ(d.display_name, "Later");
  // A name that is blank after trimming is ignored whole. Its priority of 3 is not taken either,
  // or a later offer at 2 would be shut out.
  offer_display_name(d, "   ", 3);
  EXPECT_EQ(d.display_name, "Later");
  EXPECT_EQ(d.name_priority, 2);

  auto a = new_unified_device("k"), b = a;
  b.name_priority = 1;
  EXPECT_FALSE(a == b);
  b = a;
  // A reading of 0 is not the same as no reading, so equality must tell them apart.
  b.rssi = 0;
  EXPECT_FALSE(a == b);
}

TEST(UnifiedDevice, BleVisibleTagIsDigestPrefix) {
  crypto::PublicKey32 key{};
  key[0] = 7;
  std::vector<std::uint8_t> in(key.begin(), key.end());
  const std::string label = "pellun/ble-visible/v1";
  in.insert(in.end(), label.begin(), label.end());
  const auto d = crypto::sha256(in);
  const auto alias = discovery::ble_visible_alias(key);
  EXPECT_EQ(alias, encoding::to_hex(crypto::ByteView(d.data(), 8)));
  // Builds the number from the same 8 digest bytes as the alias, lowest byte first. Bytes 01 02
  // followed by zeros give 0x0201 = 513, so the number printed in hex shows the alias's bytes in
  // reverse.
  std::uint64_t le = 0;
  for (int i = 7; i >= 0; --i) le = (le << 8) | d[static_cast<std::size_t>(i)];
  EXPECT_EQ(discovery::ble_visible_tag(key), le);
}

TEST(UnifiedRegistry, RemoveEntryTakesAliasesTablesAndLanes) {
  UnifiedRegistry reg;
  EXPECT_TRUE(reg.remove_entry("nobody", 0).empty());
  // A lane may be reported for a key that has no row. Removing such a key returns no change and
  // leaves its lanes alone.
  reg.set_lane("nobody", PresenceLane::Server, true, 0, "relay presence");
  EXPECT_TRUE(reg.remove_entry("nobody", 0).empty());
  EXPECT_TRUE(reg.lanes.contains("nobody"));

  add_row(reg, kDev);
  // Two aliases lead to one row, and each has its own table. Removal must find them all by the row
  // they point to, or a later lookup would lead to a missing row.
  reg.ble_aliases["t1"] = kDev;
  reg.ble_aliases["t2"] = kDev;
  reg.alias_tables["t1"]["AA"] = {1, 2};
  reg.alias_tables["t2"]["BB"] = {1, 2};
  reg.device_aliases[kDev] = kDev;
  reg.set_lane(kDev, PresenceLane::Lan, true, 0, "lan advert");
  // Capture starts after the lane is set, so the one transition logged below is the removal's.
  test::LogCapture logs;
  auto c = reg.remove_entry(kDev, 10);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].kind, UnifiedChange::Kind::Lost);
  EXPECT_EQ(c[0].key(), kDev);
  EXPECT_TRUE(reg.ble_aliases.empty());
  EXPECT_TRUE(reg.alias_tables.empty());
  EXPECT_TRUE(reg.device_aliases.empty());
  EXPECT_FALSE(reg.lanes.contains(kDev));
  auto lines = logs.with_message("state table transition");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("cause"), "entry removed");
  EXPECT_EQ(lines[0].field("from"), "Some(Seen)");
  // The lane is gone rather than down: a lane that went down would log Some(Stale), as the next
  // test shows.
  EXPECT_EQ(lines[0].field("to"), "None");
  EXPECT_EQ(lines[0].field("id"), kDev.substr(0, 16));
}

TEST(UnifiedRegistry, LaneReportsLogOnlyStateChanges) {
  UnifiedRegistry reg;
  test::LogCapture logs;
  // A first report is logged even when it says down, because going from no state to Stale is a
  // change. Nothing was held before, so held_ms is 0.
  reg.set_lane("k", PresenceLane::Lan, false, 5, "lan lost");
  auto first = logs.with_message("state table transition");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].field("from"), "None");
  EXPECT_EQ(first[0].field("to"), "Some(Stale)");
  EXPECT_EQ(first[0].field("held_ms"), "0");
  reg.set_lane("k", PresenceLane::Lan, true, 10, "lan advert");
  reg.set_lane("k", PresenceLane::Lan, false, 40, "lan lost");
  reg.set_lane("k", PresenceLane::Lan, false, 50, "lan lost");  // already down: nothing
  EXPECT_EQ(logs.with_message("state table transition").size(), 3u);
  // After going down, since still gives the time the lane was last reported up: 10, not 40 or 50.
  // The held time logged for that change is 40 - 10 = 30.
  EXPECT_EQ(reg.lane_marks("k")[0].since, 10);
  EXPECT_EQ(logs.with_message("state table transition")[2].field("held_ms"), "30");
}

// The sweep's boundaries: a beacon is stale past 30,000 ms, a dial hint
// and a wire pin past 120,000 ms.
struct BoundaryCase {
  // The lane picks both the evidence that the test sets up and the field it checks afterwards;
  // what names the case in a failure message.
  const char* what;
  PresenceLane lane;
  std::int64_t age;
  bool expires;
};

class SweepBoundary : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(SweepBoundary, ExpiresOnlyPastItsTime) {
  const auto& p = GetParam();
  UnifiedRegistry reg;
  auto& row = add_row(reg, kDev);
  row.device_id = kDev;
  row.paired = true;  // kept, so an expiry shows as an update
  // Not zero, so a sweep that compared the bare time instead of the age would fail at the limits.
  const std::int64_t t0 = 1'000;
  switch (p.lane) {
    case PresenceLane::Beacon:
      reg.set_lane(kDev, PresenceLane::Beacon, true, t0, "ble beacon");
      row.on_ble = true;
      row.ble_addr = "AA:BB";
      break;
    case PresenceLane::Lan:
      reg.set_lane(kDev, PresenceLane::Lan, true, t0, "lan advert");
      // The lane goes up and then down at the same moment. That leaves an address whose lane is
      // down, which is the state in which the dial hint can age out.
      reg.set_lane(kDev, PresenceLane::Lan, false, t0, "lan lost");
      row.lan_control_addr = "192.168.1.9:53318";
      break;
    default:
      reg.set_lane(kDev, PresenceLane::Wire, true, t0, "control wire up");
      row.on_ble = true;
      break;
  }
  auto c = reg.sweep(t0 + p.age);
  const auto& after = reg.expect(kDev);
  switch (p.lane) {
    case PresenceLane::Beacon: EXPECT_EQ(after.ble_addr.has_value(), !p.expires) << p.what; break;
    case PresenceLane::Lan: EXPECT_EQ(after.lan_control_addr.has_value(), !p.expires) << p.what; break;
    default: EXPECT_EQ(after.on_ble, !p.expires) << p.what; break;
  }
  // An expiry gives one change for the row, and a sweep that expires nothing reports nothing.
  EXPECT_EQ(c.size(), p.expires ? 1u : 0u) << p.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SweepBoundary,
    ::testing::Values(BoundaryCase{"beacon at 30000", PresenceLane::Beacon, 30'000, false},
                      BoundaryCase{"beacon at 30001", PresenceLane::Beacon, 30'001, true},
                      BoundaryCase{"hint at 120000", PresenceLane::Lan, 120'000, false},
                      BoundaryCase{"hint at 120001", PresenceLane::Lan, 120'001, true},
                      BoundaryCase{"pin at 120000", PresenceLane::Wire, 120'000, false},
                      BoundaryCase{"pin at 120001", PresenceLane::Wire, 120'001, true}));

// The row has no pairing, account or friend relation, so losing its one lane removes it. That
// shows as a single Lost, with no Updated first, and its alias goes too.
TEST(UnifiedRegistry, StaleBeaconOfAStrangerRemovesTheRow) {
  UnifiedRegistry reg;
  add_row(reg, "ble:tok").on_ble = true;
  reg.ble_aliases["tok"] = "ble:tok";
  reg.set_lane("ble:tok", PresenceLane::Beacon, true, 0, "ble beacon");
  auto c = reg.sweep(30'001);
  EXPECT_EQ(kinds(c), std::vector{UnifiedChange::Kind::Lost});
  EXPECT_FALSE(reg.contains("ble:tok"));
  EXPECT_TRUE(reg.ble_aliases.empty());
}

TEST(UnifiedRegistry, WireUpOrLanKeepsOldEvidence) {
  UnifiedRegistry reg;
  auto& a = add_row(reg, "a");
  a.lan_control_addr = "10.0.0.2:53318";
  reg.set_lane("a", PresenceLane::Beacon, true, 0, "ble beacon");
  reg.set_lane("a", PresenceLane::Lan, true, 0, "lan advert");
  reg.set_lane("a", PresenceLane::Lan, false, 0, "lan lost");
  // At the sweep this pin is 100,000 ms old and still holds. It protects the beacon and the dial
  // hint, both 200,000 ms old and far past their own limits.
  reg.set_lane("a", PresenceLane::Wire, true, 100'000, "control wire up");
  a.on_ble = true;
  auto& b = add_row(reg, "b");
  reg.set_lane("b", PresenceLane::Beacon, true, 0, "ble beacon");
  // The LAN lane is still up, which keeps the equally old beacon from expiring.
  reg.set_lane("b", PresenceLane::Lan, true, 0, "lan advert");
  b.on_lan = b.on_ble = true;
  EXPECT_TRUE(reg.sweep(200'000).empty());
  EXPECT_TRUE(reg.expect("a").lan_control_addr.has_value());
  EXPECT_TRUE(reg.expect("b").on_ble);
}

TEST(UnifiedRegistry, PinRefreshedByBeaconExpiresFromTheBeacon) {
  UnifiedRegistry reg;
  add_row(reg, "k").paired = true;
  reg.set_lane("k", PresenceLane::Wire, true, 0, "control wire up");
  // The beacon restarts the pin's time. At 120,001 the pin counts as 70,001 ms old and stays; at
  // 170,001 it is 120,001 ms old and falls. Index 3 is the wire lane.
  reg.set_lane("k", PresenceLane::Beacon, true, 50'000, "ble beacon");
  reg.sweep(120'001);
  EXPECT_TRUE(reg.lane_marks("k")[3].up);
  reg.sweep(170'001);
  EXPECT_FALSE(reg.lane_marks("k")[3].up);
}

TEST(UnifiedRegistry, WireDownKeepsAFreshBeacon) {
  for (const std::int64_t age : {30'000, 30'001}) {
    UnifiedRegistry reg;
    auto& r = add_row(reg, "k");
    r.paired = true;
    r.on_ble = true;
    r.ble_addr = "AA";
    r.rssi = -50;
    r.ble_token = "tok";
    reg.set_lane("k", PresenceLane::Beacon, true, 0, "ble beacon");
    reg.set_lane("k", PresenceLane::Wire, true, 0, "control wire up");
    // With the wire gone, the beacon must stand on its own age. At 30,000 ms it is still fresh; at
    // 30,001 ms the address and the flag are cleared, but ble_token stays either way.
    reg.on_wire_down("k", age);
    const auto& after = reg.expect("k");
    EXPECT_EQ(after.ble_addr.has_value(), age == 30'000) << age;
    EXPECT_EQ(after.on_ble, age == 30'000) << age;
    EXPECT_EQ(after.ble_token, "tok");
  }
}

TEST(UnifiedRegistry, PruningForgetsDarkKeysAfterTwoMinutes) {
  UnifiedRegistry reg;
  reg.set_lane("acct:x", PresenceLane::Server, true, 0, "friend account presence");
  // The two minutes run from this moment, not from the time the lane was last up. At 120,999 the
  // key has been dark for 119,999 ms. It is forgotten at exactly 120,000 ms, whereas beacons,
  // hints and pins must go past their limit.
  reg.set_lane_down("acct:x", PresenceLane::Server, 1'000, "friend account offline");
  reg.sweep(120'999);
  EXPECT_TRUE(reg.lanes.contains("acct:x"));
  reg.sweep(121'000);
  EXPECT_FALSE(reg.lanes.contains("acct:x"));
}

TEST(UnifiedRegistry, FriendDevicesAndPresence) {
  UnifiedRegistry reg;
  const std::string d1(64, '1'), d2(64, '2');
  for (const auto& d : {d1, d2}) {
    auto& r = add_row(reg, d);
    r.device_id = d;
    reg.device_aliases[d] = d;
  }
  reg.set_lane(d1, PresenceLane::Beacon, true, 0, "ble beacon");
  reg.rows[d1].on_ble = true;
  EXPECT_TRUE(reg.set_friend_devices("acc", {}, 0).empty());
  reg.set_friend_devices("acc", {d1, d2}, 0);
  // The reported device list leaves out d2, so d2 does not count as online through the server, but
  // the tier and the name are still applied.
  auto c = reg.apply_friend_presence(d2, "acc", std::string("Bob"), true, std::vector<std::string>{d1}, 10);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_FALSE(reg.expect(d2).on_server);  // not in the list
  EXPECT_EQ(reg.expect(d2).tier, UnifiedTier::Friend);
  EXPECT_EQ(reg.expect(d2).display_name, "Bob");

  // One of this account's own devices must not drop to the Friend tier because a friend's report
  // mentions it.
  reg.rows[d1].tier = UnifiedTier::Own;
  reg.apply_friend_presence(d1, "acc", std::nullopt, true, std::nullopt, 10);
  EXPECT_EQ(reg.expect(d1).tier, UnifiedTier::Own);

  // d2 leaves the friend's device set: no lane up, no relation: removed.
  // d1 still beacons: kept, now without the friend account.
  auto gone = reg.set_friend_devices("acc", {std::string(64, '3')}, 20);
  EXPECT_EQ(kinds(gone), (std::vector{UnifiedChange::Kind::Updated, UnifiedChange::Kind::Lost}));
  EXPECT_FALSE(reg.expect(d1).friend_account_id.has_value());
  EXPECT_FALSE(reg.contains(d2));

  // A repeated id yields its row once. d1 no longer carries the friend account here, so the row is
  // found by its id.
  auto keys = reg.friend_rows("acc", {d1, d1});
  EXPECT_EQ(keys, std::vector<std::string>{d1});
}

TEST(UnifiedRegistry, ClearedFriendChannelKeepsRelatedRowsOffline) {
  UnifiedRegistry reg;
  auto& p = add_row(reg, "paired");
  p.paired = true;
  p.lan_control_addr = "10.0.0.2:53318";
  reg.set_lane("paired", PresenceLane::Lan, true, 0, "friend lan advert");
  // LAN was the last lane up, so a row with a relation goes offline and loses its address, while
  // the unrelated row below is removed.
  auto c = reg.clear_friend_channel("paired", PresenceLane::Lan, 5);
  EXPECT_EQ(kinds(c), std::vector{UnifiedChange::Kind::Updated});
  EXPECT_EQ(reg.expect("paired").link_state, UnifiedLinkState::Offline);
  EXPECT_FALSE(reg.expect("paired").lan_control_addr.has_value());

  add_row(reg, "stranger");
  reg.set_lane("stranger", PresenceLane::Lan, true, 0, "lan advert");
  EXPECT_EQ(kinds(reg.clear_friend_channel("stranger", PresenceLane::Lan, 5)),
            std::vector{UnifiedChange::Kind::Lost});
}

TEST(UnifiedRegistry, VisibilityOffWithdrawsNearbyPresenceOnly) {
  UnifiedRegistry reg;
  // Setting a lane changes the lanes only, so the row's flags are then derived from the lane marks
  // by hand.
  auto lan_up = [&](const std::string& key) {
    reg.set_lane(key, PresenceLane::Lan, true, 0, "lan advert");
    reg.set_lane(key, PresenceLane::Beacon, true, 0, "ble beacon");
    UnifiedRegistry::apply_flags(reg.expect(key), UnifiedRegistry::flags_of(reg.lane_marks(key)));
    reg.expect(key).link_state = UnifiedLinkState::Reachable;
    reg.expect(key).lan_control_addr = "10.0.0.2:53318";
  };
  add_row(reg, "paired").paired = true;
  add_row(reg, "stranger");
  add_row(reg, "sibling").same_account = true;
  add_row(reg, "friend").friend_account_id = "acc";
  for (const char* k : {"paired", "stranger", "sibling", "friend"}) lan_up(k);
  // Copies, not references: comparing a row with itself after the call would prove nothing.
  const UnifiedDevice sibling = reg.expect("sibling"), friend_row = reg.expect("friend");

  auto c = reg.withdraw_nearby_presence(5, "visibility off");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_FALSE(reg.contains("stranger"));
  const auto& p = reg.expect("paired");
  EXPECT_FALSE(p.on_lan || p.on_ble);
  EXPECT_EQ(p.link_state, UnifiedLinkState::Offline);
  EXPECT_FALSE(p.lan_control_addr.has_value());
  // Withdrawal clears the last-seen time as well, unlike an ordinary LAN loss, which keeps it.
  EXPECT_FALSE(reg.lane_marks("paired")[static_cast<std::size_t>(PresenceLane::Lan)].since.has_value());
  // This account's devices and friends' keep what they had.
  EXPECT_EQ(reg.expect("sibling"), sibling);
  EXPECT_EQ(reg.expect("friend"), friend_row);
  EXPECT_TRUE(reg.withdraw_nearby_presence(6, "visibility off").empty());
}

TEST(UnifiedRegistry, MergeFoldsTheAbsorbedRow) {
  UnifiedRegistry reg;
  auto& s = add_row(reg, kDev);
  s.device_id = kDev;
  offer_display_name(s, "Mine", 2);
  reg.device_aliases[kDev] = kDev;
  reg.set_lane(kDev, PresenceLane::Beacon, true, 100, "ble beacon");
  reg.set_lane(kDev, PresenceLane::Lan, true, 500, "lan advert");
  auto& b = add_row(reg, "ble:tag");
  offer_display_name(b, "Theirs", 2);
  b.ble_addr = "AA";
  b.rssi = -60;
  b.friend_account_id = "acc";
  reg.ble_aliases["tag"] = "ble:tag";
  reg.set_lane("ble:tag", PresenceLane::Beacon, true, 50, "ble beacon");
  reg.set_lane("ble:tag", PresenceLane::Lan, true, 200, "lan advert");

  // The first argument is an alias, resolved here to the row "ble:tag". That row is folded into
  // kDev and reported as Lost; the survivor's own new fields produce no change in the list.
  auto [survivor, c] = reg.merge_survivor("tag", kDev, 1'000);
  EXPECT_EQ(survivor, kDev);
  EXPECT_EQ(kinds(c), std::vector{UnifiedChange::Kind::Lost});
  EXPECT_EQ(c[0].key(), "ble:tag");
  const auto& row = reg.expect(kDev);
  // This differs from offer_display_name, where a later name of equal priority wins.
  EXPECT_EQ(row.display_name, "Mine");  // equal priority: the survivor keeps its name
  EXPECT_EQ(row.ble_addr, "AA");
  EXPECT_EQ(row.friend_account_id, "acc");
  EXPECT_EQ(reg.ble_aliases["tag"], kDev);
  EXPECT_EQ(reg.lane_marks(kDev)[1].since, 50);   // the absorbed beacon wins, older or not
  EXPECT_EQ(reg.lane_marks(kDev)[0].since, 500);  // the later LAN time stays
  EXPECT_FALSE(reg.lanes.contains("ble:tag"));
}

}  // namespace
}  // namespace pn
