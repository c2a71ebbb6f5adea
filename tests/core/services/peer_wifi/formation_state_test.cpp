// The state of direct Wi-Fi formation attempts on manual times: the link
// table's time limits and busy rule, adapter reports, quarantine, declines,
// the joiner's credential checks and the bounded wait for the peer.
#include "services/peer_wifi/formation_state.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/log_capture.hpp"

namespace pn::peer_wifi {
namespace {

const std::string kFormationStatePeer = "aaaabbbbccccddddeeeeffff00001111aaaabbbbccccddddeeeeffff00001111";
const std::string kOther = "1111000022223333444455556666777788889999aaaabbbbccccddddeeeeffff";
const std::string kMe = "0000000000000000000000000000000000000000000000000000000000000001";
const std::string kSession = "00112233445566778899aabbccddeeff";

LinkKey key(std::uint64_t g, ElectedLane lane = ElectedLane::Host, const std::string& peer = kFormationStatePeer) {
  return {peer, g, lane};
}
bool releases(const std::vector<LinkAction>& a, std::uint64_t g) {
  for (const auto& x : a)
    if (auto* r = std::get_if<ActRelease>(&x); r && r->generation == g) return true;
  return false;
}

using namespace std::chrono_literals;

// A table of its own on a manual clock.
struct FormationStateRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  sm::PeerWifiLinkTable table{clock};
  LinkTable t{table};
  void at(std::int64_t ms) { clock->advance(std::chrono::milliseconds(ms - clock->monotonic_ms())); }
};

TEST(PeerWifiLinkTable, AnAttemptMovesFromConsentToUpAndAwayOnRelease) {
  FormationStateRig r;
  auto& t = r.t;
  auto opened = t.apply(key(1), LinkOpen{kMe, kSession});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ActOpened>(opened[0]));
  EXPECT_TRUE(has_busy(t.apply(key(1), LinkOpen{kMe, kSession})));  // a second open of the same key
  EXPECT_TRUE(has_form(t.apply(key(1), LinkConsentAnswer{true})));
  EXPECT_FALSE(has_form(t.apply(key(1), LinkConsentAnswer{true})));  // only in Consent
  (void)t.apply(key(1), LinkFormed{});
  EXPECT_EQ(t.row(key(1))->state, LinkState::Up);
  EXPECT_EQ(t.row(key(1))->session_id, kSession);
  EXPECT_TRUE(releases(t.apply(key(1), LinkReport{"group released"}), 1));
  EXPECT_EQ(t.row(key(1))->state, LinkState::Draining);
  (void)t.apply(key(1), LinkFormed{});  // a draining row is not formed again
  EXPECT_EQ(t.row(key(1))->state, LinkState::Draining);
}

TEST(PeerWifiLinkTable, TimeLimitsAreCheckedAtTheNextEvent) {
  pn::test::LogCapture log;
  FormationStateRig r;
  auto& t = r.t;
  (void)t.apply(key(1), LinkOpen{kMe, kSession});
  // A row left in Consent is removed by the next event at 35 s, not before.
  r.at(34'999);
  (void)t.apply(key(9, ElectedLane::Host, kOther), LinkReport{"nothing"});
  EXPECT_TRUE(t.row(key(1)));
  r.at(35'000);
  (void)t.apply(key(9, ElectedLane::Host, kOther), LinkReport{"nothing"});
  EXPECT_FALSE(t.row(key(1)));
  bool expired = false;
  for (const auto& e : log.with_message("state table transition")) expired |= e.field("cause") == "consent expired";
  EXPECT_TRUE(expired);

  // Forming past 240 s drains and asks for the release; 15 s later it goes and asks again.
  r.at(100'000);
  (void)t.apply(key(2), LinkOpen{kMe, kSession});
  (void)t.apply(key(2), LinkConsentAnswer{true});
  r.at(339'999);
  EXPECT_FALSE(releases(t.apply(key(9), LinkReport{"x"}), 2));
  r.at(340'000);
  EXPECT_TRUE(releases(t.apply(key(9), LinkReport{"x"}), 2));
  EXPECT_EQ(t.row(key(2))->state, LinkState::Draining);
  r.at(354'999);
  EXPECT_FALSE(releases(t.apply(key(9), LinkReport{"x"}), 2));
  r.at(355'000);
  EXPECT_TRUE(releases(t.apply(key(9), LinkReport{"x"}), 2));
  EXPECT_FALSE(t.row(key(2)));
}

TEST(PeerWifiLinkTable, AnotherAttemptOfThisDeviceInConsentOrFormingIsBusy) {
  FormationStateRig r;
  auto& t = r.t;
  (void)t.apply(key(1), LinkOpen{kMe, kSession});
  EXPECT_TRUE(has_busy(t.apply(key(2, ElectedLane::Join, kOther), LinkOpen{kMe, "ff"})));
  EXPECT_EQ(error_text(AlreadyGrouped{kOther}), "this device already has a direct Wi-Fi group, so none with 11110000");
  (void)t.apply(key(1), LinkConsentAnswer{true});
  EXPECT_TRUE(has_busy(t.apply(key(3, ElectedLane::Join, kOther), LinkOpen{kMe, "ff"})));
  (void)t.apply(key(1), LinkFormed{});  // an Up row is no conflict
  EXPECT_FALSE(has_busy(t.apply(key(4, ElectedLane::Join, kOther), LinkOpen{kMe, "ff"})));
  // A declined consent removes the row.
  (void)t.apply(key(4, ElectedLane::Join, kOther), LinkConsentAnswer{false});
  EXPECT_FALSE(t.row(key(4, ElectedLane::Join, kOther)));
  // An awdl row released goes at once.
  (void)t.apply(key(5, ElectedLane::Awdl), LinkOpen{"another", kSession});
  (void)t.apply(key(5, ElectedLane::Awdl), LinkConsentAnswer{true});
  EXPECT_TRUE(releases(t.apply(key(5, ElectedLane::Awdl), LinkReport{"group released"}), 5));
  EXPECT_FALSE(t.row(key(5, ElectedLane::Awdl)));
}

TEST(PeerWifiLinkTable, AdapterReports) {
  FormationStateRig r;
  auto& t = r.t;
  (void)t.apply(key(5), LinkOpen{kMe, kSession});
  (void)t.apply(key(5), LinkConsentAnswer{true});
  (void)t.apply(key(5), LinkFormed{});
  EXPECT_TRUE(t.report(5, ReportForming{}));  // Up stays Up
  EXPECT_EQ(t.row(key(5))->state, LinkState::Up);
  (void)t.apply(key(6, ElectedLane::Join, kOther), LinkOpen{"x", kSession});
  (void)t.apply(key(6, ElectedLane::Join, kOther), LinkConsentAnswer{true});
  // Generation 5's report while 6 is forming: row 5 changes, the page does not hear it.
  EXPECT_FALSE(t.report(5, ReportUp{"10.99.0.1", "10.99.0.2"}));
  EXPECT_EQ(t.row(key(5))->local_ip, "10.99.0.1");
  EXPECT_EQ(t.row(key(5))->device_id, kMe);
  EXPECT_TRUE(t.report(6, ReportUp{"10.99.0.2", std::nullopt}));
  EXPECT_EQ(t.row_of(6)->first, key(6, ElectedLane::Join, kOther));
  // Down removes the row whatever its state; an unknown generation changes nothing.
  EXPECT_TRUE(t.report(6, ReportDown{"lost"}));
  EXPECT_FALSE(t.row(key(6, ElectedLane::Join, kOther)));
  pn::test::LogCapture log;
  (void)t.report(77, ReportDown{"?"});
  EXPECT_EQ(log.with_message("state table event names a row this table is not holding").size(), 1u);
}

control::PeerWifiCapsAdv hosting_caps() {
  control::PeerWifiCapsAdv c;
  c.can_host_ap = c.can_join_ap = true;
  return c;
}

TEST(PeerWifiFormation, TwoFailuresWithin30sQuarantineThePeer) {
  FormationState s;
  const auto caps = hosting_caps();
  // Both can host and join: the smaller id hosts.
  auto first = s.begin(caps, caps, kMe, kFormationStatePeer, 0);
  ASSERT_TRUE(std::holds_alternative<ElectedLane>(first));
  EXPECT_EQ(std::get<ElectedLane>(first), ElectedLane::Host);
  s.record_failure(kFormationStatePeer, 1'000);
  EXPECT_TRUE(std::holds_alternative<ElectedLane>(s.begin(caps, caps, kMe, kFormationStatePeer, 2'000)));
  s.record_failure(kFormationStatePeer, 5'000);
  auto refused = s.begin(caps, caps, kMe, kFormationStatePeer, 30'999);
  ASSERT_TRUE(std::holds_alternative<PeerWifiError>(refused));
  EXPECT_EQ(error_text(std::get<PeerWifiError>(refused)),
            "direct Wi-Fi link to device aaaabbbb is quarantined after repeated failures");
  // 30 s after the first failure it is allowed again; other peers never were refused.
  EXPECT_TRUE(std::holds_alternative<ElectedLane>(s.begin(caps, caps, kMe, kFormationStatePeer, 31'000)));
  EXPECT_TRUE(std::holds_alternative<ElectedLane>(s.begin(caps, caps, kMe, kOther, 0)));
  // No lane at all: Incapable.
  auto none = s.begin(control::PeerWifiCapsAdv{}, caps, kMe, kOther, 0);
  ASSERT_TRUE(std::holds_alternative<PeerWifiError>(none));
  EXPECT_EQ(error_text(std::get<PeerWifiError>(none)),
            "no direct Wi-Fi link is possible with device 11110000 (capabilities)");
}

TEST(PeerWifiFormation, AnUnansweredConsentBlocksThatPeerFor180s) {
  FormationState s;
  s.remember_decline(kFormationStatePeer, 30'000);  // the prompt ran out after 30 s
  EXPECT_TRUE(s.declined_recently(kFormationStatePeer, 30'000));
  EXPECT_TRUE(s.declined_recently(kFormationStatePeer, 209'999));
  EXPECT_FALSE(s.declined_recently(kFormationStatePeer, 210'000));
  EXPECT_FALSE(s.declined_recently(kOther, 30'000));
}

TEST(PeerWifiFormation, TheJoinerChecksTheHostsCredentialsInOrder) {
  control::PeerWifiCreds good{kSession, "DIRECT-pn", "secret-psk", "10.99.0.1", 53318, "5", "host-dhcp", 36,
                              std::nullopt, std::nullopt};
  EXPECT_EQ(credentials_refusal(good, kSession), std::nullopt);
  struct Case {
    const char* name;
    std::function<void(control::PeerWifiCreds&)> change;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"another session", [](auto& c) { c.session_id = "ffeeddccbbaa99887766554433221100"; },
       "credentials belong to another session"},
      {"another session before a bad address", [](auto& c) {
         c.session_id = "x";
         c.host_ip = "nowhere";
       }, "credentials belong to another session"},
      {"host not an IP", [](auto& c) { c.host_ip = "host.example"; }, "host address is not an IP"},
      {"joiner not an IP", [](auto& c) { c.joiner_ip = "10.99.0"; }, "joiner address is not an IP"},
      {"static without joiner", [](auto& c) { c.addressing = "static-joiner-ip"; },
       "static addressing with no joiner address"},
      {"platform-assigned without token", [](auto& c) { c.addressing = "platform-assigned"; },
       "platform-assigned addressing with no group token"},
  };
  for (const auto& c : cases) {
    auto creds = good;
    c.change(creds);
    auto why = credentials_refusal(creds, kSession);
    ASSERT_TRUE(why) << c.name;
    EXPECT_EQ(*why, c.reason) << c.name;
  }
  EXPECT_EQ(error_text(BadCredentials{"credentials belong to another session"}),
            "peer wi-fi credentials are unusable: credentials belong to another session");
}

TEST(PeerWifiFormation, TheWaitForThePeerIsBoundedAndExtendedAtMost70s) {
  {
    // "consent" with 35 s every 30 s keeps it alive until the 120 s ceiling.
    ReplyWait w(kSession, 0);
    for (std::int64_t now = 10'000; now < w.limit(); now += 30'000) {
      auto r = w.on_forming({kSession, "consent", 35'000}, now);
      ASSERT_TRUE(std::holds_alternative<ReplyWait::Extended>(r));
    }
    EXPECT_EQ(w.limit(), 120'000);
    EXPECT_EQ(w.expired_text(w.limit()), "peer kept asking for more time past 120s");
  }
  {
    ReplyWait w(kSession, 0);
    auto r = w.on_forming({kSession, "link", 200'000}, 1'000);
    ASSERT_TRUE(std::holds_alternative<ReplyWait::Extended>(r));
    EXPECT_EQ(std::get<ReplyWait::Extended>(r).granted_ms, 70'000);
    EXPECT_EQ(w.limit(), 71'000);
  }
  {
    ReplyWait w(kSession, 0);
    // Another session's notice neither extends nor ends the wait.
    EXPECT_TRUE(std::holds_alternative<ReplyWait::Ignored>(w.on_forming({"other", "link", 65'000}, 5'000)));
    EXPECT_EQ(w.limit(), 20'000);
    EXPECT_EQ(w.expired_text(20'000), "peer silent for 20s");
    EXPECT_TRUE(std::holds_alternative<ReplyWait::Abandoned>(w.on_forming({kSession, "failed", 0}, 6'000)));
  }
}

}  // namespace
}  // namespace pn::peer_wifi
