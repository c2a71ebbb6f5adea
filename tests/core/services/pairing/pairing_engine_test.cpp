/*
 * Runs a sending and a receiving engine against each other in memory: a message returned by one is
 * passed by hand into the other's handle. Pair holds both engines, one clock, one mismatch counter
 * and a recording listener per side. The usual path is hello, ack, ephemeral signature; a QR
 * pairing is then verified, while a SAS pairing waits for confirm_sas on both sides. Tests disturb
 * that path and look at the message sent back, the engine state and the listener's text. A refusal
 * is an error that leaves the state alone; a failed check yields an abort message.
 */
#include "services/pairing/engine/pairing_engine.hpp"

#include <gtest/gtest.h>

#include "core/services/pairing/pairing_fixtures.hpp"
#include "domain/crypto/encoding.hpp"

namespace pn::pairing {
namespace {

using test::device;
using test::RecordingPairingListener;

// The engines are given the address of counter, so it is declared before them and destroyed after
// them. A copied Pair would hand its engines the counter of the original.
struct Pair {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  SasMismatchCounter counter;
  std::shared_ptr<RecordingPairingListener> s_events = std::make_shared<RecordingPairingListener>();
  std::shared_ptr<RecordingPairingListener> r_events = std::make_shared<RecordingPairingListener>();
  LocalIdentity s_me = device(1, "sender"), r_me = device(2, "receiver");
  std::optional<PairingEngine> s, r;

  // The receiver is built first because staging needs its nonce. Staging stands in for what a
  // sender learns beforehand: key, TLS fingerprint and nonce. A Sas sender gets none of it and can
  // be given an advertised device id instead.
  explicit Pair(PairingMode mode, bool stage = true) {
    r.emplace(PairingEngine::receiver(r_me, {r_events, clock, &counter}));
    s.emplace(PairingEngine::sender(mode, s_me, {s_events, clock, &counter}));
    if (stage && mode != PairingMode::Sas) s->stage_expected(r_me.device_pub, r_me.tls_fp, r->nonce());
  }
  // One message from a side to the other; what the other answered.
  Outputs to_receiver(const NearbyPairingMessage& m) {
    // An error fails the test but does not stop it, and the caller then gets an empty list; check
    // the size before indexing. Tests that expect a refusal call handle directly, since going
    // through here would count as a failure.
    auto out = r->handle(m);
    EXPECT_TRUE(out) << out.error().display();
    return out ? *out : Outputs{};
  }
  Outputs to_sender(const NearbyPairingMessage& m) {
    auto out = s->handle(m);
    EXPECT_TRUE(out) << out.error().display();
    return out ? *out : Outputs{};
  }
  // hello, ack, eph-sig.
  void handshake() {
    // The ASSERTs in here leave this function, not the test that called it, so a test goes on
    // after a broken handshake and its own state checks have to catch that.
    auto ack = to_receiver(*s->take_pending_hello());
    ASSERT_EQ(ack.size(), 1u);
    auto eph = to_sender(ack[0]);
    ASSERT_EQ(eph.size(), 1u);
    EXPECT_TRUE(to_receiver(eph[0]).empty());
  }
};

// Compares the two records crosswise: what one side stored about its peer must equal what the
// other side holds about itself. The names it expects are the ones Pair gives its devices.
void expect_same_key(const Pair& p) {
  ASSERT_EQ(p.s->state(), EngineState::Verified);
  ASSERT_EQ(p.r->state(), EngineState::Verified);
  const auto& a = *p.s->completed_record();
  const auto& b = *p.r->completed_record();
  EXPECT_EQ(a.pairing_key, b.pairing_key);
  EXPECT_EQ(a.transcript_hash, b.transcript_hash);
  EXPECT_EQ(a.peer_device_pub, p.r_me.device_pub);
  EXPECT_EQ(b.peer_device_pub, p.s_me.device_pub);
  EXPECT_EQ(a.peer_eph_pub, b.own_eph_pub);
  EXPECT_EQ(a.peer_name, "receiver");
  // The receiver was constructed with its own identity alone, so this fingerprint must have
  // reached it through the sender's messages.
  EXPECT_EQ(b.peer_tls_cert_fp, p.s_me.tls_fp);
}

TEST(PairingEngine, QrModeVerifiesOnSignaturesAlone) {
  Pair p(PairingMode::Qr);
  p.handshake();
  expect_same_key(p);
  EXPECT_TRUE(p.s_events->saw("verified"));
  EXPECT_TRUE(p.r_events->saw("state"));
  EXPECT_FALSE(p.s_events->saw("sas"));
}

TEST(PairingEngine, SasModeShowsTheSameWordsAndVerifiesOnceBothConfirm) {
  Pair p(PairingMode::Sas);
  // The advertised id has to be the one derived from the receiver's key, or the sender aborts on
  // the ack.
  p.s->set_advertised_device_id(device_id_of(p.r_me.device_pub));
  p.handshake();
  ASSERT_EQ(p.s->state(), EngineState::SasShown);
  ASSERT_EQ(p.r->state(), EngineState::SasShown);
  const auto words = p.s_events->last_words();
  ASSERT_EQ(words.size(), 6u);
  EXPECT_EQ(words, p.r_events->last_words());

  // The receiver's user answers first: its confirm waits for the sender.
  auto r_line = p.r->confirm_sas(p.r->pairing_id_text(), words);
  // Two layers are checked: the outer result says the call was accepted, the inner optional says
  // there is a message to send. Hence the double dereference below.
  ASSERT_TRUE(r_line && *r_line);
  EXPECT_TRUE(p.r_events->saw("waiting"));
  EXPECT_TRUE(p.to_sender(**r_line).empty());
  EXPECT_EQ(p.s->state(), EngineState::SasShown);  // peer confirmed, local answer outstanding
  auto again = p.r->confirm_sas(p.r->pairing_id_text(), words);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);  // the same words twice send nothing

  auto s_line = p.s->confirm_sas(p.s->pairing_id_text(), words);
  ASSERT_TRUE(s_line && *s_line);
  // The receiver's confirm had already arrived, so the sender's own answer completes the pairing
  // at once and it never reports waiting.
  EXPECT_FALSE(p.s_events->saw("waiting"));
  EXPECT_EQ(p.s->state(), EngineState::Verified);
  EXPECT_TRUE(p.to_receiver(**s_line).empty());
  expect_same_key(p);
}

TEST(PairingEngine, QuickSendShowsWordsWhenTheWindowDemandsThem) {
  Pair p(PairingMode::QuickSend);
  // Only the receiver is told that words are required; the sender learns it from sas_required in
  // the ack.
  p.r->arm_quick_window(/*words_required=*/true);
  auto ack = p.to_receiver(*p.s->take_pending_hello());
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_TRUE(std::get<NearbyPairAck>(ack[0]).sas_required);
  auto eph = p.to_sender(ack[0]);
  EXPECT_EQ(p.s->state(), EngineState::SasShown);  // its own flag was not set
  (void)p.to_receiver(eph[0]);
  EXPECT_EQ(p.r->state(), EngineState::SasShown);
  const auto words = p.r->take_quick_words();
  EXPECT_EQ(words, p.s->take_quick_words());
  EXPECT_EQ(words.size(), 6u);
  EXPECT_FALSE(p.r_events->saw("sas"));  // quick share reports through its own listener

  Pair other(PairingMode::Sas);
  other.r->arm_quick_window(false);
  auto out = other.to_receiver(*other.s->take_pending_hello());
  ASSERT_EQ(out.size(), 1u);
  // The reason on the wire is the same one a bad signature gets. What really went wrong, here a
  // sas hello meeting a quick share window, is told to the local listener alone.
  EXPECT_EQ(std::get<NearbyPairAbort>(out[0]).reason, "bad-eph-sig");
  EXPECT_NE(other.r_events->calls()[0].find("quick share: hello mode `sas` does not match the armed window"),
            std::string::npos);
}

TEST(PairingEngine, AnAllZeroEphemeralKeyAbortsWithZeroCheck) {
  Pair p(PairingMode::Sas);
  auto hello = *p.s->take_pending_hello();
  // 32 zero bytes have the proper length for an X25519 key, so it is the value that is rejected
  // and not the size.
  hello.s_eph_pub = encoding::base64url_encode(std::array<std::uint8_t, 32>{});
  auto out = p.to_receiver(hello);
  ASSERT_EQ(out.size(), 1u);
  const auto& abort = std::get<NearbyPairAbort>(out[0]);
  EXPECT_EQ(abort.reason, "zero-check");
  EXPECT_EQ(abort.pairing_id, hello.pairing_id);
  EXPECT_EQ(p.r->state(), EngineState::Aborted);
  EXPECT_EQ(p.r->abort_reason(), PairingAbortReason::HandshakeFailed);
  // Has to be an ASSERT: the next check reads the first recorded call, which would be out of
  // bounds on an empty list.
  ASSERT_TRUE(p.r_events->saw("failed"));
  EXPECT_NE(p.r_events->calls()[0].find("VerificationFailed: nearby pairing: low-order X25519 point ("),
            std::string::npos);
}

TEST(PairingEngine, ChecksThatAbortOrRefuse) {
  struct Case {
    std::string name;
    PairingMode mode;
    // Gets the Pair as well as the ack, so a case can either alter the message or change what the
    // sender expects of it.
    std::function<void(Pair&, NearbyPairAck&)> tamper;
    std::string error;  // listener's text on abort
  };
  const std::vector<Case> cases{
      {"qr nonce", PairingMode::Qr, [](Pair&, NearbyPairAck& a) { a.pairing_nonce = encoding::base64url_encode(std::array<std::uint8_t, 16>{9}); },
       "nearby pairing: ack does not byte-match the scanned QR"},
      {"sas advertised id", PairingMode::Sas, [](Pair& p, NearbyPairAck&) { p.s->set_advertised_device_id(std::string(64, '0')); },
       "nearby pairing: ack deviceId != advertised deviceId"},
      {"bad signature", PairingMode::Sas,
       [](Pair&, NearbyPairAck& a) {
         auto sig = *encoding::base64url_decode(a.r_eph_sig);
         // Flipping one bit keeps the signature's length, so it still decodes and fails at
         // verification.
         sig[5] ^= 1;
         a.r_eph_sig = encoding::base64url_encode(sig);
       },
       "nearby pairing: R_ephSig verify failed"},
  };
  for (const auto& c : cases) {
    // A new pair for each case, because the abort ends the sender's engine.
    Pair p(c.mode);
    auto ack = std::get<NearbyPairAck>(p.to_receiver(*p.s->take_pending_hello())[0]);
    c.tamper(p, ack);
    auto out = p.to_sender(ack);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(std::get<NearbyPairAbort>(out[0]).reason, "bad-eph-sig") << c.name;
    // Rebuilds the line RecordingPairingListener writes on failure: the first four characters of
    // the id, the error kind, then the message.
    EXPECT_EQ(p.s_events->calls().back(), "failed " + p.s->pairing_id_text().substr(0, 4) + " VerificationFailed: " + c.error);
  }

  // A qr sender that staged nothing matches no ack.
  Pair bare(PairingMode::Qr, /*stage=*/false);
  auto ack = bare.to_receiver(*bare.s->take_pending_hello());
  EXPECT_EQ(std::get<NearbyPairAbort>(bare.to_sender(ack[0])[0]).reason, "bad-eph-sig");
}

TEST(PairingEngine, RefusalsWithoutAbortLeaveTheStateAlone) {
  Pair p(PairingMode::Sas);
  auto hello = *p.s->take_pending_hello();
  auto wrong_side = p.s->handle(hello);
  ASSERT_FALSE(wrong_side);
  EXPECT_EQ(wrong_side.error().display(), "nearby pairing: hello on sender side");

  auto ack = std::get<NearbyPairAck>(p.to_receiver(hello)[0]);
  EXPECT_TRUE(p.to_receiver(hello).empty());  // a second hello is ignored
  EXPECT_EQ(p.r->state(), EngineState::AckSent);

  // Ids are compared as exact text, although the format check accepts capitals too. An id that
  // happens to hold no letters is unchanged by toupper, so the check is skipped for it.
  auto upper = ack;
  for (auto& c : upper.pairing_id) c = static_cast<char>(std::toupper(c));
  if (upper.pairing_id != ack.pairing_id) {
    auto got = p.s->handle(upper);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "nearby pairing: ack pairingId mismatch");
  }
  auto short_key = ack;
  // Four base64 characters carry 4 x 6 = 24 bits, which gives the 3 bytes named in the error.
  short_key.r_eph_pub = "AAAA";
  auto got = p.s->handle(short_key);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "nearby pairing: rEphPub must be 32 bytes, got 3");
  EXPECT_EQ(got.error().kind(), PairingErrorKind::InvalidField);
  // Built without listener, clock or counter, which is enough for a hello that is refused.
  auto bad_mode = PairingEngine::receiver(p.r_me, {});
  hello.mode = "carrier-pigeon";
  auto m = bad_mode.handle(hello);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(), "nearby pairing: unknown mode carrier-pigeon");
  EXPECT_EQ(bad_mode.state(), EngineState::AwaitingHello);
  // After two or three refused messages the sender still waits for its ack, so a malformed message
  // does not end the attempt.
  EXPECT_EQ(p.s->state(), EngineState::AwaitingAck);
}

TEST(PairingEngine, AbortsFromThePeer) {
  Pair p(PairingMode::Sas);
  (void)p.to_receiver(*p.s->take_pending_hello());
  EXPECT_TRUE(p.to_receiver(NearbyPairAbort{1, std::string(32, 'f'), "cancel"}).empty());
  EXPECT_EQ(p.r->state(), EngineState::Aborted);  // another id still aborts
  EXPECT_EQ(p.r->abort_reason(), PairingAbortReason::Cancel);
  EXPECT_TRUE(p.r_events->calls().empty());  // the pump reports a peer's abort

  Pair q(PairingMode::Qr);
  q.handshake();
  // Once verified, an abort or a late confirm is accepted without error, answered with nothing and
  // has no effect on the state.
  EXPECT_TRUE(q.to_sender(NearbyPairAbort{1, q.s->pairing_id_text(), "cancel"}).empty());
  EXPECT_EQ(q.s->state(), EngineState::Verified);  // too late to matter
  EXPECT_TRUE(q.to_sender(NearbyPairConfirm{1, q.s->pairing_id_text(), true}).empty());
}

// Each attempt has a fresh pairing id; the count follows the peer device,
// so the third wrong comparison with the same peer locks it out, and the
// lockout holds for the next attempt until it lapses.
TEST(PairingEngine, MismatchesArecountedPerPeerAcrossAttempts) {
  auto clock = std::make_shared<ManualClock>();
  SasMismatchCounter counter;
  auto events = std::make_shared<RecordingPairingListener>();
  const auto s_me = device(1), r_me = device(2);
  const std::vector<std::string> wrong(6, "zoo");
  // Plays a whole handshake with new engines and returns the abort reason, or "confirm" if the
  // words were accepted. A null pointer means answer with the right words. Clock and counter come
  // from outside, so the count carries over from one call to the next.
  auto attempt = [&](const std::vector<std::string>* words) -> std::string {
    auto r = PairingEngine::receiver(r_me, {events, clock, &counter});
    // No listener on this side, so events holds the receiver's calls alone.
    auto s = PairingEngine::sender(PairingMode::Sas, s_me, {nullptr, clock, &counter});
    auto ack = *r.handle(*s.take_pending_hello());
    auto eph = *s.handle(ack[0]);
    (void)*r.handle(eph[0]);
    EXPECT_EQ(r.state(), EngineState::SasShown);
    // The words are worked out from the receiver's transcript, the same way for any attempt, as
    // they differ with every handshake.
    const auto right = bip39_words(sas_words(*r.transcript()));
    auto line = r.confirm_sas(r.pairing_id_text(), words ? *words : right);
    EXPECT_TRUE(line && *line);
    if (const auto* a = std::get_if<NearbyPairAbort>(&**line)) return a->reason;
    return "confirm";
  };
  EXPECT_EQ(attempt(&wrong), "sas-mismatch");
  EXPECT_EQ(attempt(&wrong), "sas-mismatch");
  EXPECT_EQ(attempt(&wrong), "lockout");
  EXPECT_EQ(attempt(nullptr), "lockout");  // the right words no longer help
  // Cuts off everything up to the first colon and the space after it, leaving the bare message.
  EXPECT_EQ(events->calls().back().substr(events->calls().back().find(':') + 2),
            "nearby pairing: locked out (3 SAS mismatches)");
  // Nothing else moves the clock in this test, so the mismatches all carry one timestamp and
  // advancing by exactly the lockout period is enough.
  clock->advance(std::chrono::milliseconds(kSasLockoutMs));
  EXPECT_EQ(attempt(nullptr), "confirm");
  // Five words are a mismatch like any other.
  const std::vector<std::string> five(5, "abandon");
  // Gives sas-mismatch and not lockout, which also shows that the count began anew after the
  // lapse.
  EXPECT_EQ(attempt(&five), "sas-mismatch");
}

TEST(PairingEngine, ConfirmGates) {
  Pair qr(PairingMode::Qr);
  qr.handshake();
  auto id = qr.s->pairing_id_text();
  // The empty word list is never compared: the lane is checked first, so the error is about the
  // missing gate and not a mismatch.
  auto got = qr.s->confirm_sas(id, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "nearby pairing: confirm_sas on a lane with no SAS gate");
  Pair sas(PairingMode::Sas);
  got = sas.s->confirm_sas(sas.s->pairing_id_text(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "nearby pairing: confirm_sas before SAS ready");
  // This engine is not ready for SAS either, yet the id error comes back, so the id is checked
  // before readiness.
  got = sas.s->confirm_sas(std::string(32, '0'), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "nearby pairing: confirm_sas pairing_id mismatch");
}

TEST(PairingEngine, CancelTellsThePeerOnlyOnceItKnowsOfUs) {
  Pair p(PairingMode::Sas);
  // The local listener still hears of the failure, even though no message goes out.
  EXPECT_FALSE(p.s->cancel(p.s->pairing_id_text()));  // hello not sent yet: nothing to tell
  EXPECT_EQ(p.s->state(), EngineState::Aborted);
  EXPECT_TRUE(p.s_events->saw("failed " + p.s->pairing_id_text().substr(0, 4) + " Cancelled"));

  Pair q(PairingMode::Sas);
  (void)q.to_receiver(*q.s->take_pending_hello());
  EXPECT_FALSE(q.r->cancel(std::string(32, '0')));  // another id changes nothing
  EXPECT_EQ(q.r->state(), EngineState::AckSent);
  // The receiver has answered the hello by now, so the sender knows this pairing and must be told.
  auto line = q.r->cancel(q.r->pairing_id_text());
  ASSERT_TRUE(line);
  EXPECT_EQ(std::get<NearbyPairAbort>(*line).reason, "cancel");
}

TEST(PairingEngine, PeerTextsAreSanitised) {
  // Runs of blanks, controls, line separators and bidi marks become one space, the ends are
  // trimmed, and the text is cut to 40 characters. The cut comes last: 39 x's, two blanks and a y
  // shrink to 41 characters, and cutting at 40 leaves a trailing space.
  const std::vector<std::pair<std::string, std::string>> table{
      {std::string(60, 'a'), std::string(40, 'a')},
      {" \t\x01\u2028 ", ""},
      {"two\twords", "two words"},
      {"  lead and trail  ", "lead and trail"},
      {"bidi\u202Eflip", "bidi flip"},
      {std::string(39, 'x') + "  y", std::string(39, 'x') + " "},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(sanitize_peer_text(in), out) << in;
}

TEST(PairingEngine, PairingIdFormat) {
  EXPECT_TRUE(check_pairing_id_format("0123456789abcdefABCDEF0123456789"));
  // One character short, one too long, and the right length of 32 with a non-hex last character.
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g"}) {
    auto r = check_pairing_id_format(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "nearby pairing: invalid pairingId format");
  }
}

}  // namespace
}  // namespace pn::pairing
