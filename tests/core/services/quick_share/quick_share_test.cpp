#include "services/quick_share/quick_share.hpp"

#include <gtest/gtest.h>

#include "core/services/pairing/pairing_fixtures.hpp"
#include "domain/crypto/encoding.hpp"
#include "services/pairing/live/receiver.hpp"
#include "services/quick_share/code.hpp"

namespace pn::quick_share {
namespace {

class QuickRecorder final : public QuickShareListener {
 public:
  void on_armed(QuickShareCode code) override { calls.push_back("armed " + code.numeric_code); }
  void on_disarmed(QuickShareDisarmReason r) override { calls.push_back("disarmed " + std::to_string(int(r))); }
  void on_lane_down(bool ble) override { calls.push_back(ble ? "lane-down ble" : "lane-down lan"); }
  void on_established(std::string peer) override { calls.push_back("established " + peer.substr(0, 4)); }
  void on_sas_ready(std::string, std::vector<std::string> sas) override {
    calls.push_back("sas " + std::to_string(sas.size()));
  }
  void on_failed(std::string, QuickShareFailReason r, PnError e) override {
    calls.push_back("failed " + std::to_string(int(r)) + " " + e.display());
  }
  void on_done(std::string peer, std::uint32_t n) override { calls.push_back("done " + peer.substr(0, 4) + " " + std::to_string(n)); }
  void on_session_ended(std::string peer, std::string name, QuickShareEndReason r) override {
    calls.push_back("ended " + peer.substr(0, 4) + " " + name + " " + std::to_string(int(r)));
  }
  std::vector<std::string> calls;
};

struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<PairingService> svc = std::make_shared<PairingService>(clock, nullptr);
  std::shared_ptr<QuickShare> quick = QuickShare::install(svc);
  std::shared_ptr<QuickRecorder> listener = std::make_shared<QuickRecorder>();
  pairing::LocalIdentity shower = pairing::test::device(1, "shower");
  pairing::LocalIdentity seeker = pairing::test::device(2, "seeker");

  Fixture() { *svc->quick_listener.lock() = listener; }

  // Arms a window as show does; its code.
  std::string arm() {
    auto offer = pairing::arm_offer(shower, {nullptr, clock, &svc->sas_counter()});
    QuickWindow w;
    {
      auto e = offer.engine->lock();
      e->arm_quick_window(false);
      w.nonce = e->nonce();
      w.code = derive_numeric_code(w.nonce, e->own_eph_pub());
    }
    w.payload = "pn-nearby://v1/quick?m=send";
    w.expiry_ms = clock->unix_now_ms() + kWindowLifetimeMs;
    w.engine = offer.engine;
    window_nonce = w.nonce;
    window_engine = w.engine;
    const std::string code = w.code;
    quick->arm(std::move(w));
    return code;
  }
  // The armed window's nonce (the link's `n`) and engine.
  std::array<std::uint8_t, 16> window_nonce{};
  pairing::SharedEngine window_engine;

  pairing::NearbyPairHello hello(const std::array<std::uint8_t, 16>& key) {
    auto s = pairing::PairingEngine::sender(pairing::PairingMode::QuickSend, seeker, {nullptr, clock, &svc->sas_counter()});
    auto h = s.hello();
    h.quick_proof = encoding::base64url_encode(quick_proof(key, h.pairing_id, h.s_eph_pub, h.mode));
    return h;
  }
  std::optional<std::string> ask(const std::string& code, const std::string& who = "10.0.0.9") {
    return quick->answer_code(encode_quick_code(QuickCodeRequest{1, code}), who);
  }
};

std::string other_code(const std::string& code) {
  std::string c = code;
  c[0] = c[0] == '9' ? '0' : static_cast<char>(c[0] + 1);
  return c;
}

TEST(QuickShareWindow, ACodeRequestIsAnsweredOnlyWhileTheWindowLivesAndForTheExactDigits) {
  Fixture f;
  const auto code = f.arm();
  EXPECT_EQ(f.listener->calls, std::vector<std::string>{"armed " + code});
  auto offer = f.ask(code);
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, R"({"type":"quick-code-offer","v":1,"payload":"pn-nearby://v1/quick?m=send"})");
  EXPECT_FALSE(f.ask(code + "0"));                      // an extra digit never matches
  EXPECT_FALSE(f.quick->answer_code(*offer, "10.0.0.9"));  // an offer is no request
  f.clock->advance(std::chrono::milliseconds(kWindowLifetimeMs - 1));
  EXPECT_TRUE(f.ask(code, "10.0.0.8"));
  f.clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(f.ask(code));
}

// The digits are no secret from whoever hears the beacon: everyone with
// them is answered, and wrong codes bar their own host only (its /24, all
// its addresses), however many hosts send them.
TEST(QuickShareWindow, EveryoneWithTheDigitsIsAnsweredAndWrongCodesNeverCloseTheWindow) {
  Fixture f;
  auto code = f.arm();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(f.ask(code, "10.0.0." + std::to_string(i))) << i;

  // One host's wrong guesses bar only that host from this window.
  code = f.arm();
  for (unsigned i = 0; i + 1 < kMaxBadAttempts; ++i) EXPECT_FALSE(f.ask(other_code(code)));
  EXPECT_TRUE(f.ask(code));
  EXPECT_FALSE(f.ask(other_code(code)));  // its last allowed wrong guess
  EXPECT_FALSE(f.ask(code));              // barred now, even with the digits
  EXPECT_FALSE(f.ask(code, "10.0.0.7"));  // from any address of its /24
  EXPECT_TRUE(f.quick->armed_window(f.clock->unix_now_ms()));
  EXPECT_TRUE(f.ask(code, "10.0.7.7"));

  // Forty wrong guesses from eight addresses of one host leave it up.
  code = f.arm();
  for (unsigned i = 0; i < 40; ++i) EXPECT_FALSE(f.ask(other_code(code), "10.0.1." + std::to_string(i % 8)));
  EXPECT_TRUE(f.ask(code, "10.0.2.1"));
  EXPECT_NE(f.listener->calls.back(), "disarmed 0");
  EXPECT_TRUE(f.quick->armed_window(f.clock->unix_now_ms()));
}

// A host sending hellos with bad proofs bars itself, not the window.
TEST(QuickShareWindow, BadHellosFromOneHostLeaveTheWindowToOthers) {
  Fixture f;
  f.arm();
  auto wrong_key = f.window_nonce;
  wrong_key[0] ^= 1;
  for (unsigned i = 0; i < kMaxBadAttempts + 3; ++i)
    EXPECT_FALSE(f.quick->take_for_hello(f.hello(wrong_key), "10.0.0." + std::to_string(60 + i)));
  EXPECT_FALSE(f.quick->take_for_hello(f.hello(f.window_nonce), "10.0.0.66"));
  EXPECT_TRUE(f.quick->take_for_hello(f.hello(f.window_nonce), "10.0.9.9"));
}

// Words the user here turns down make their host wait: a stranger that has
// the digits cannot take the window back the moment it is free again, from
// any of its addresses; the next code holder elsewhere finds it free, and
// the host may try again once its wait is over. A ceremony that failed
// before the words makes nobody wait.
TEST(QuickShareWindow, AHostWhoseWordsWereTurnedDownWaitsAndTheNextCodeHolderTakesTheWindow) {
  Fixture f;
  const auto code = f.arm();
  const auto key = f.window_nonce;
  auto take = [&](const std::string& from, bool words) {
    const auto h = f.hello(key);
    auto taken = f.quick->take_for_hello(h, from);
    if (!taken) return std::optional<std::string>{};
    if (words) f.quick->sas_ready(h.pairing_id, std::vector<std::string>(6, "w"));
    return std::optional<std::string>{h.pairing_id};
  };
  auto turned_down = [&](const std::string& id) {
    f.quick->report_outcome(id, pairing::PairingAbortReason::Cancel, pairing::PumpOutcome(std::optional<std::string>{}));
  };
  // Dropped before the words: the same host may come again at once.
  auto early = take("10.9.9.3", false);
  ASSERT_TRUE(early);
  turned_down(*early);
  auto odd = take("10.9.9.3", true);
  ASSERT_TRUE(odd);
  turned_down(*odd);
  for (const char* alias : {"10.9.9.3", "10.9.9.4", "10.9.9.250"}) {
    auto again = f.quick->take_for_hello(f.hello(key), alias);
    ASSERT_FALSE(again) << alias;
    EXPECT_EQ(again.error().to_pn_error().message(),
              "quick share: this host's words were turned down on this window just now — it waits before it may try "
              "again");
    EXPECT_FALSE(f.ask(code, alias)) << alias;
  }
  EXPECT_TRUE(f.ask(code, "192.168.79.2"));
  auto real = take("192.168.79.2", true);
  ASSERT_TRUE(real);
  turned_down(*real);  // the user turned these down too
  f.clock->advance(std::chrono::milliseconds(kDismissedWaitMs - 1));
  EXPECT_FALSE(take("10.9.9.5", false));
  f.clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(take("10.9.9.5", false));
  EXPECT_TRUE(f.quick->armed_window(f.clock->unix_now_ms()));
}

TEST(QuickShareWindow, OnlyAHelloCarryingTheWindowsProofTakesIt) {
  Fixture f;
  f.arm();
  const auto key = f.window_nonce;
  auto wrong_key = key;
  wrong_key[0] ^= 1;
  auto bad = f.quick->take_for_hello(f.hello(wrong_key), "10.0.0.9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_pn_error().message(), "quick share: `quick-send` hello with no matching armed window");
  auto short_proof = f.hello(key);
  short_proof.quick_proof = encoding::base64url_encode(std::vector<std::uint8_t>(31, 0));
  EXPECT_FALSE(f.quick->take_for_hello(short_proof, "10.0.0.9"));
  auto other_mode = f.hello(key);
  other_mode.mode = "sas";
  EXPECT_FALSE(f.quick->take_for_hello(other_mode, "10.0.0.9"));

  // A hello gets an engine of its own on the window's keys; the window
  // stays up, held by that ceremony until it ends.
  const auto first_hello = f.hello(key);
  auto taken = f.quick->take_for_hello(first_hello, "10.0.0.9");
  ASSERT_TRUE(taken);
  EXPECT_NE(*taken, f.window_engine);
  EXPECT_EQ((*taken)->lock()->own_eph_pub(), f.window_engine->lock()->own_eph_pub());
  EXPECT_EQ((*taken)->lock()->nonce(), f.window_engine->lock()->nonce());
  EXPECT_NE(f.listener->calls.back(), "disarmed 2");
  auto busy = f.quick->take_for_hello(f.hello(key), "10.0.0.10");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_pn_error().message(), "quick share: another device is pairing through this window right now");
  // A hello that went silent before the words gives the window up to a newer one.
  f.clock->advance(std::chrono::milliseconds(kWindowStallMs));
  auto second = f.quick->take_for_hello(f.hello(key), "10.0.0.10");
  ASSERT_TRUE(second);
  // A ceremony that fails leaves the window armed; one that completes uses it up.
  f.quick->report_outcome(first_hello.pairing_id, std::nullopt, pairing::PumpOutcome(std::optional<std::string>{}));
  EXPECT_TRUE(f.quick->armed_window(f.clock->unix_now_ms()));
  f.clock->advance(std::chrono::milliseconds(kWindowStallMs));
  const auto third_hello = f.hello(key);
  ASSERT_TRUE(f.quick->take_for_hello(third_hello, "10.0.0.11"));
  f.quick->report_outcome(third_hello.pairing_id, std::nullopt, pairing::PumpOutcome(std::optional<std::string>{"peer"}));
  ASSERT_EQ(f.listener->calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(f.listener->calls.begin() + 1, f.listener->calls.end()),
            (std::vector<std::string>{"failed 6 operation cancelled", "disarmed 2", "established peer"}));
  EXPECT_FALSE(f.quick->take_for_hello(f.hello(key), "10.0.0.9"));  // consumed once

  // Expired: the right proof no longer takes it.
  f.arm();
  f.clock->advance(std::chrono::milliseconds(kWindowLifetimeMs));
  EXPECT_FALSE(f.quick->take_for_hello(f.hello(f.window_nonce), "10.0.0.9"));
}

PairingRecord record_of(std::uint8_t seed, std::uint8_t eph) {
  const auto me = pairing::test::device(seed, "peer" + std::to_string(seed));
  PairingRecord r;
  r.peer_name = me.name;
  r.peer_device_pub = me.device_pub;
  r.peer_eph_pub.fill(eph);
  return r;
}

TEST(QuickShareSessions, ClaimsAreBoundedAndAnEphemeralIsClaimedOnce) {
  Fixture f;
  std::vector<std::string> peers;
  for (std::uint8_t i = 0; i < kQuickRecordCap; ++i) {
    auto p = f.quick->claim_session("id", std::nullopt, record_of(10 + i, 100 + i));
    ASSERT_TRUE(p);
    peers.push_back(*p);
  }
  EXPECT_EQ(*f.quick->claim_session("id", std::nullopt, record_of(10, 100)), peers[0]);  // a repeat changes nothing
  auto ninth = f.quick->claim_session("id", std::nullopt, record_of(50, 150));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().to_pn_error().message(),
            "quick share: 8 sessions are already live — wait for one to lapse before scanning another code");
  auto reused = f.quick->claim_session("id", std::nullopt, record_of(11, 100));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().to_pn_error().message(), "quick share: this peer ephemeral is already claimed by another session");
  // A new handshake with a known peer replaces its session.
  EXPECT_TRUE(f.quick->claim_session("id", std::nullopt, record_of(10, 200)));
  EXPECT_EQ(f.quick->session_peers().size(), kQuickRecordCap);
}

TEST(QuickShareSessions, IdleSessionsEndAfterThirtyMinutesAndTransfersKeepThemActive) {
  Fixture f;
  const auto a = *f.quick->claim_session("id", std::nullopt, record_of(10, 1));
  const auto b = *f.quick->claim_session("id", std::nullopt, record_of(11, 2));
  f.clock->advance(std::chrono::milliseconds(kQuickShareIdleMs - 1));
  f.quick->on_transfer_completed(b, 3);
  EXPECT_EQ(f.quick->session_peers().size(), 2u);
  f.clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(f.quick->session_peers(), std::vector<std::string>{b});
  EXPECT_TRUE(f.svc->ended_quick_peers.lock()->contains(a));
  EXPECT_TRUE(f.quick->end_record(b, QuickShareEndReason::PeerEnd));
  EXPECT_FALSE(f.quick->end_record(b, QuickShareEndReason::PeerEnd));
  const std::vector<std::string> tail(f.listener->calls.end() - 3, f.listener->calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"done " + b.substr(0, 4) + " 3", "ended " + a.substr(0, 4) + " peer10 0",
                                            "ended " + b.substr(0, 4) + " peer11 2"}));
  // The ended set keeps the latest eight.
  for (int i = 0; i < 9; ++i) f.svc->remember_ended_quick_peers({{"p" + std::to_string(i), ""}});
  EXPECT_FALSE(f.svc->ended_quick_peers.lock()->contains("p0"));
  EXPECT_TRUE(f.svc->ended_quick_peers.lock()->contains("p8"));
}

TEST(QuickShareOutcome, EachAbortReasonHasItsReport) {
  using R = pairing::PairingAbortReason;
  const pairing::PumpOutcome none = std::optional<std::string>{};
  const struct {
    std::optional<R> reason;
    pairing::PumpOutcome outcome;
    QuickShareFailReason fail;
    PnError error;
  } cases[] = {
      {R::SasMismatch, none, QuickShareFailReason::SasMismatch,
       PnError::verification_failed("quick share: the other device reported the words did not match")},
      {R::Lockout, none, QuickShareFailReason::LockedOut,
       PnError::verification_failed("quick share: too many mismatched compares — ask for a fresh code")},
      {R::HandshakeFailed, none, QuickShareFailReason::HandshakeFailed,
       PnError::verification_failed("quick share: the handshake failed its own checks")},
      {R::LinkLost, none, QuickShareFailReason::LinkLost,
       PnError::transport("quick share: the link ended before the handshake completed")},
      {R::Cancel, none, QuickShareFailReason::Declined, PnError::cancelled()},
      {std::nullopt, none, QuickShareFailReason::Unknown, PnError::cancelled()},
      {std::nullopt, std::unexpected(PnError::transport("wire gone")), QuickShareFailReason::LinkLost,
       PnError::transport("wire gone")},
  };
  for (const auto& c : cases) {
    auto r = outcome_report(c.reason, c.outcome);
    EXPECT_FALSE(r.established);
    EXPECT_EQ(r.reason, c.fail) << c.error.display();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, c.error);
  }
  auto ok = outcome_report(std::nullopt, std::optional<std::string>{"peer"});
  EXPECT_TRUE(ok.established);
  EXPECT_EQ(ok.peer, "peer");
}

}  // namespace
}  // namespace pn::quick_share
