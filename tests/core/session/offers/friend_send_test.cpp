#include "session/offers/friend_send.hpp"

#include <gtest/gtest.h>

namespace pn::offers {
namespace {

const std::string kFriend = "f1";
const std::string kGap(22, ' ');

struct Side final : FriendSendSide {
  bool is_friend = true;
  std::optional<std::vector<std::string>> fetched;  // none: the fetch fails
  std::vector<std::string> cached;
  bool signal = false;
  bool present = false;
  std::set<std::string> on_lan;
  std::optional<std::string> sighting;
  std::vector<std::string> calls;

  Status check_friend(const std::string& a) override {
    if (is_friend) return {};
    return fail(PnError::invalid_argument("account " + a + " is not a friend"));
  }
  std::optional<PnError> fetch_error;  // with no `fetched`: the fetch's error
  Result<std::vector<std::string>> fetch_friend_devices(const std::string&) override {
    if (fetched) return *fetched;
    return fail(fetch_error.value_or(PnError::transport("server unreachable")));
  }
  std::vector<std::string> cached_friend_devices(const std::string&) override { return cached; }
  Status ensure_signal_client() override { return fail(PnError::transport("no server")); }
  bool has_signal_client() override { return signal; }
  bool friend_present(const std::string&) override { return present; }
  bool device_lan_reachable(const std::string& d) override { return on_lan.contains(d); }
  std::optional<std::string> lan_sighting(const std::string&) override { return sighting; }
  bool scan = false;
  int pauses = 0;
  std::optional<std::string> sighted_after;  // the sighting that shows after a few pauses
  bool lan_scan_running() override { return scan; }
  void pause(std::chrono::milliseconds) override {
    if (++pauses == 3 && sighted_after) sighting = sighted_after;
  }
  void forget_dial_hint(const std::string& k) override { calls.push_back("forget " + k); }
  void keep_dial_hint(const std::string& k, bool) override { calls.push_back("keep " + k); }
  bool signal_configured() override { return false; }
  Status offer_account(const std::string& a, const std::vector<std::pair<FileMeta, std::string>>&) override {
    calls.push_back("offer " + a);
    return {};
  }
  Status live_send(const std::string&, const std::string& d, const std::vector<std::pair<FileMeta, std::string>>&,
                   std::shared_ptr<TransferEventListener>, const std::array<std::uint8_t, 16>&, bool announce) override {
    calls.push_back("live " + d + (announce ? " announced" : ""));
    return {};
  }
};

std::vector<std::pair<FileMeta, std::string>> one_file() { return {{FileMeta{}, "/tmp/x"}}; }

TEST(FriendRoute, TheTableHasItsEightRows) {
  struct Case {
    std::vector<std::string> devices;
    std::optional<std::string> given, lan;
    bool on_lan, signal, present;
    FriendRouteKind kind;
    std::optional<std::string> device;
  };
  const std::vector<Case> cases = {
      // No target: devices and online; devices, offline; none, online; none, offline.
      {{"d1", "d2"}, {}, {}, false, true, true, FriendRouteKind::Live, "d1"},
      {{"d1", "d2"}, {}, {}, false, false, true, FriendRouteKind::Unreachable, {}},
      {{}, {}, {}, false, true, true, FriendRouteKind::OfferAccount, {}},
      {{}, {}, {}, false, true, false, FriendRouteKind::NoDevice, {}},
      // A target among the devices, online (on the LAN without any signalling) or not.
      {{"d1", "d2"}, "d2", {}, true, false, false, FriendRouteKind::Live, "d2"},
      {{"d1", "d2"}, "d2", {}, false, false, true, FriendRouteKind::Unreachable, {}},
      // A target not among them: devices listed, or offline; none listed and online.
      {{"d1"}, "x", {}, false, true, true, FriendRouteKind::NoDevice, {}},
      {{}, {}, "s1", true, false, false, FriendRouteKind::Live, "s1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    FriendRouteInputs in{c.devices, c.given, c.lan, c.on_lan, c.signal, c.present};
    auto r = choose_friend_route(in);
    EXPECT_EQ(r.kind, c.kind) << "row " << i;
    EXPECT_EQ(r.device, c.device) << "row " << i;
  }
}

TEST(FriendRoute, TheRefusalsCarryTheirTextsByteForByte) {
  struct Case {
    std::vector<std::string> devices;
    std::optional<std::string> target;
    bool signal, present;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"d1"}, {}, true, false, ErrorKind::Transport,
       "friend f1 is not reachable right now (offline) — retry, or send via the mailbox"},
      {{"d1"}, {}, false, true, ErrorKind::Transport,
       "this device has no server connection, so friend f1 cannot be reached from here — turn internet on and retry"},
      {{"d1"}, "gone", true, true, ErrorKind::InvalidArgument,
       "device gone is not available for friend f1" + kGap + "(revoked, or no longer shared with you)"},
      {{}, {}, false, false, ErrorKind::InvalidArgument,
       "friend f1 is offline and shares no device with this device —" + kGap + "leave it in their mailbox instead"},
  };
  for (const auto& c : cases) {
    Side side;
    side.fetched = c.devices;
    side.signal = c.signal;
    side.present = c.present;
    auto r = send_to_friend(side, kFriend, one_file(), nullptr, c.target, true, {});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(FriendRoute, TheSendFollowsItsRoute) {
  {
    // The server is unreachable: the cached devices serve, one is on the LAN.
    Side side;
    side.cached = {"d1", "d2"};
    side.on_lan = {"d2"};
    ASSERT_TRUE(send_to_friend_with_id(side, kFriend, one_file(), nullptr, std::nullopt));
    EXPECT_EQ(side.calls, (std::vector<std::string>{"forget f1", "live d2 announced"}));
  }
  {
    // No device disclosed, friend present over signalling: an account offer;
    // the lane heal's retry never makes one and announces nothing.
    Side side;
    side.fetched = std::vector<std::string>{};
    side.signal = side.present = true;
    ASSERT_TRUE(send_to_friend(side, kFriend, one_file(), nullptr, std::nullopt, true, {}));
    EXPECT_EQ(side.calls.back(), "offer f1");
    auto retry = send_to_friend(side, kFriend, one_file(), nullptr, std::nullopt, false, {});
    ASSERT_FALSE(retry.has_value());
    EXPECT_EQ(side.calls.back(), "forget f1");
  }
  {
    Side side;
    side.is_friend = false;
    EXPECT_EQ(send_to_friend(side, kFriend, one_file(), nullptr, std::nullopt, true, {}).error().message(),
              "account f1 is not a friend");
    EXPECT_EQ(send_to_friend(side, kFriend, {}, nullptr, std::nullopt, true, {}).error().message(),
              "send_to_friend: no files");
    // Offline without a server keeps a dial hint under the target's key.
    Side unreachable;
    unreachable.fetched = std::vector<std::string>{"d1"};
    ASSERT_FALSE(send_to_friend(unreachable, kFriend, one_file(), nullptr, "d1", true, {}).has_value());
    EXPECT_EQ(unreachable.calls, (std::vector<std::string>{"forget d1", "keep d1"}));
  }
}

// A friend whose devices were only just fetched is recognised on the LAN
// within an advert or two: an otherwise unreachable send looks for it while
// the scan runs, and goes live once it shows; without a scan, or when it
// never shows, the refusal stands after the bounded look.
TEST(FriendRoute, AnUnreachableFriendIsLookedForOnTheLanForABoundedWhile) {
  struct Case {
    const char* name;
    bool scan;
    bool shows;
    int pauses;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"sighted while looking", true, true, 3, "live d1 announced"},
      {"never sighted", true, false, kLanSightingPolls, ""},
      {"no scan", false, true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side side;
    side.fetched = std::vector<std::string>{"d1"};
    side.signal = true;
    side.scan = c.scan;
    if (c.shows) side.sighted_after = "d1";
    auto r = send_to_friend(side, kFriend, one_file(), nullptr, std::nullopt, true, {});
    EXPECT_EQ(side.pauses, c.pauses);
    if (c.outcome.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "friend f1 is not reachable right now (offline) — retry, or send via the mailbox");
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(side.calls.back(), c.outcome);
    }
  }
}

// A friendship the server no longer holds is refused in its words, with no
// fall back on the devices known here; a fetch that could not run falls back.
TEST(FriendRoute, AnEndedFriendshipIsNotSentToFromTheCache) {
  Side side;
  side.cached = {"d1"};
  side.on_lan = {"d1"};
  side.fetch_error = PnError(ErrorKind::InvalidArgument, "account f1 is no longer a friend [E-5C09]");
  auto r = send_to_friend(side, kFriend, one_file(), nullptr, std::nullopt, true, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "account f1 is no longer a friend [E-5C09]");
  EXPECT_EQ(side.calls, std::vector<std::string>{"forget f1"});
  // No server configured reads as a bad argument too: the cache serves.
  side.fetch_error = PnError::invalid_argument("no signal server configured; call set_signal_server");
  ASSERT_TRUE(send_to_friend(side, kFriend, one_file(), nullptr, std::nullopt, true, {}));
  EXPECT_EQ(side.calls.back(), "live d1 announced");
}

}  // namespace
}  // namespace pn::offers
