// The answering side's checks of a friend's pre-hello, against a gate that
// says what the session knows: each refusal is silent, logged, and stops
// the checks after it; a conn is answered once; the served ring holds 100.
#include "wires/ble/friend_dial.hpp"

#include <gtest/gtest.h>

#include <set>

#include "domain/crypto/encoding.hpp"
#include "support/log_capture.hpp"

namespace pn::wires::ble {
namespace {

// Thirty-two hex digits make the 16 bytes of a session id, so dropping one character in a case
// below is enough to make it malformed.
const std::string kFriendDialSid = "00112233445566778899aabbccddeeff";
const std::string kTag = "0011223344556677";
const std::string kFriend = std::string(64, 'c');
const std::string kDevice = std::string(64, 'd');

// Accepts everything by default, but only for kTag and kFriend; a test clears one flag to make
// exactly one check fail.
struct Gate : FriendDialGate {
  std::set<std::array<std::uint8_t, 16>> seen;
  bool tag_known = true, acl = true, contact = true;
  int tag_asks = 0;
  // insert reports false for an id already in the set, so one call both records the session and
  // detects a replay.
  bool remember_session(const std::array<std::uint8_t, 16>& id) override { return seen.insert(id).second; }
  std::optional<FriendDialMatch> match_tag(const std::string& tag) override {
    // Counted before the answer is chosen, so a refused tag counts too and zero proves the checks
    // stopped earlier.
    ++tag_asks;
    if (!tag_known || tag != kTag) return std::nullopt;
    return FriendDialMatch{kFriend, kDevice};
  }
  bool lets_this_device_in(const std::string& account) override { return acl && account == kFriend; }
  bool is_contact(const std::string& account) override { return contact && account == kFriend; }
};

// With every conn live, the ring has no ended conn to drop.
bool all_live(const std::string&) { return true; }

TEST(FriendDialAnswer, EachRefusalIsSilentAndLogged) {
  struct Case {
    const char* name;
    std::string sid;
    std::function<void(Gate&)> setup;
    bool go;
    std::string log;  // empty: no line
  };
  // Each row departs from the accepted case in one respect, so a refusal can only come from the
  // check it names.
  const std::vector<Case> cases = {
      {"a pinned friend that lets us in", kFriendDialSid, [](Gate&) {}, true, ""},
      {"session id 31 hex", kFriendDialSid.substr(1), [](Gate&) {}, false, ""},
      {"session id not hex", std::string(32, 'z'), [](Gate&) {}, false, ""},
      {"session id seen before", kFriendDialSid, [](Gate& g) { g.seen.insert(*encoding::from_hex_array<16>(kFriendDialSid)); }, false,
       "replayed friend-dial session id on conn conn-0123456789a (C.1) \u2014 answering nothing"},
      {"tag of no pinned friend", kFriendDialSid, [](Gate& g) { g.tag_known = false; }, false,
       "friend-dial tag on conn conn-0123456789a matches no pinned friend \u2014 answering nothing"},
      {"friend's list omits this device", kFriendDialSid, [](Gate& g) { g.acl = false; }, false,
       "friend-dial from a friend whose device ACL omits this device \u2014 answering nothing"},
      {"account not a contact", kFriendDialSid, [](Gate& g) { g.contact = false; }, false, ""},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    // A fresh ring per case is needed because all cases use the same conn id, and a conn is
    // answered once.
    FriendDialsServed served;
    Gate gate;
    c.setup(gate);
    // The conn id is longer than what the log shows: the expected lines carry only its first 16
    // characters, conn-0123456789a.
    auto go = check_friend_dial(served, gate, "conn-0123456789abcdef", control::FriendDial{c.sid, kTag}, all_live);
    EXPECT_EQ(go.has_value(), c.go) << c.name;
    if (go) {
      EXPECT_EQ(go->friend_device.account_id, kFriend);
      EXPECT_EQ(go->friend_device.device_id, kDevice);
      EXPECT_EQ(encoding::to_hex(go->session_id), kFriendDialSid);
    }
    std::vector<std::string> said;
    for (const auto& e : logs.events())
      if (e.target == "pn::wire::ble") said.push_back(e.message);
    if (c.log.empty()) {
      EXPECT_TRUE(said.empty()) << c.name << ": " << (said.empty() ? "" : said[0]);
    } else {
      // Must stop here on a mismatch, since the next line indexes said[0].
      ASSERT_EQ(said.size(), 1u) << c.name;
      EXPECT_EQ(said[0], c.log) << c.name;
    }
    // A bad session id ends the checks before the replay cache and the tag.
    if (c.sid != kFriendDialSid) EXPECT_TRUE(gate.seen.empty() && gate.tag_asks == 0) << c.name;
    if (c.name == std::string("friend's list omits this device"))
      EXPECT_EQ(logs.with_message(c.log).at(0).field("account"), kFriend.substr(0, 8));
  }
}

TEST(FriendDialAnswer, AConnIsAnsweredOnceWhateverTheFirstOutcome) {
  test::LogCapture logs;
  FriendDialsServed served;
  Gate gate;
  gate.tag_known = false;
  EXPECT_FALSE(check_friend_dial(served, gate, "AA", control::FriendDial{kFriendDialSid, kTag}, all_live));
  gate.tag_known = true;
  // A session id not used before, so the refusal cannot be put down to the replay cache.
  const std::string other = "ffeeddccbbaa99887766554433221100";
  EXPECT_FALSE(check_friend_dial(served, gate, "AA", control::FriendDial{other, kTag}, all_live));
  EXPECT_EQ(logs.with_message("ignoring a second friend-dial on conn AA (one per connection)").size(), 1u);
  // Still 1: the second dial was turned away before the tag was looked up.
  EXPECT_EQ(gate.tag_asks, 1);
  // Once the conn is forgotten a dial on it is answered again.
  served.forget("AA");
  // This also shows the refused dial never reached the replay cache: had its session id been
  // remembered then, it would now be refused as a replay.
  EXPECT_TRUE(check_friend_dial(served, gate, "AA", control::FriendDial{other, kTag}, all_live));
}

TEST(FriendDialAnswer, TheServedRingHoldsAHundredLiveConns) {
  FriendDialsServed served;
  std::set<std::string> gone;
  // Captures gone by reference, so a conn added to it later counts as ended from the next call on.
  auto live = [&](const std::string& c) { return !gone.contains(c); };
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(served.take("c" + std::to_string(i), live));
  test::LogCapture logs;
  Gate gate;
  // A conn never seen before is refused too when 100 live conns fill the ring, and the log line is
  // the same as for a repeated dial.
  EXPECT_FALSE(check_friend_dial(served, gate, "new", control::FriendDial{kFriendDialSid, kTag}, live));
  EXPECT_EQ(logs.with_message("ignoring a second friend-dial on conn new (one per connection)").size(), 1u);
  EXPECT_EQ(served.size(), 100u);
  gone.insert("c7");
  // With c7 ended its slot is free for the new conn. The same session id still passes, because the
  // earlier refusal came before it was remembered.
  EXPECT_TRUE(check_friend_dial(served, gate, "new", control::FriendDial{kFriendDialSid, kTag}, live));
  EXPECT_EQ(served.size(), 100u);
  EXPECT_FALSE(served.take("c7", live)) << "a full ring of live conns again";
}

}  // namespace
}  // namespace pn::wires::ble
