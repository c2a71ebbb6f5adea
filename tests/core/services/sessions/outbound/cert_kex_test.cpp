// The certificate key exchange's initiator against a scripted responder on a
// fake wire, in virtual time.
#include "services/sessions/outbound/cert_kex.hpp"

#include <gtest/gtest.h>

#include "core/services/sessions/outbound/kex_peer.hpp"
#include "core/services/sessions/outbound/rig.hpp"
#include "domain/crypto/encoding.hpp"

namespace pn::outbound {
namespace {

using namespace std::chrono_literals;
using pn::test::FakeWire;
using test::KexDevice;
using test::ScriptedResponder;

// In hex this is abcdef01234567891032547698badcfe, the id that the error texts and the Pause line
// below spell out. It contains letters, which the upper-case test depends on.
const std::array<std::uint8_t, 16> kCertKexSid = {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89,
                                           0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
// The devices are function-local statics: their keys are derived on first use, and their addresses
// stay valid for the scripts that keep a pointer to them.
const KexDevice& me() {
  static const KexDevice d(0x11, 0x21, "me");
  return d;
}
// Same account seed as me() but another device seed, so its certificate passes on the own-account
// lane.
const KexDevice& sibling() {
  static const KexDevice d(0x11, 0x31, "sibling");
  return d;
}
// Another account seed: the own-account lane must refuse this certificate, and the friend lane
// takes it when given this account's key.
const KexDevice& friend_device() {
  static const KexDevice d(0x12, 0x41, "friend");
  return d;
}

// What one exchange left behind on both sides. The result starts as a failure, so a run that does
// not end cannot read as a success, and peer stays null when no responder was scripted.
struct KexRun {
  Result<CertKexOutcome> result = fail(PnError::internal("not run"));
  std::size_t hellos_sent = 0;
  std::shared_ptr<test::PeerRecord> peer;
  std::int64_t elapsed_ms = 0;
};

// Runs initiate() as me() over a fresh link. Without a script nobody reads the far end, which
// gives the silent peer. Time is read from the rig's clock, so elapsed_ms is virtual.
KexRun run_kex(FakeWire::Traits traits, std::optional<ScriptedResponder> script, KexLane lane = session_kex::OwnAccount{}) {
  test::OutboundRig rig;
  auto [near, far] = pn::test::make_fake_link(rig.clock, rig.ctx.get_executor(), traits, {});
  KexRun r;
  // run_responder gets its own copy of the script, but the copied pointer leads to the same
  // PeerRecord. That is how the hellos and the key come back to the test.
  if (script) {
    r.peer = script->record;
    boost::asio::co_spawn(rig.ctx, test::run_responder(far, *script), boost::asio::detached);
  }
  const auto start = rig.clock->monotonic_ms();
  auto got = rig.run(initiate(near, me().identity(), kCertKexSid, lane, *rig.clock), 100ms, 2'000);
  EXPECT_TRUE(got) << "the exchange did not end";
  if (got) r.result = std::move(*got);
  r.elapsed_ms = rig.clock->monotonic_ms() - start;
  r.hellos_sent = near->delivered().size();
  return r;
}

// Keeps a pointer to `d`, so the device must outlive the run. By default the first hello is
// answered with nothing sent ahead of the ack.
ScriptedResponder answering(const KexDevice& d, std::vector<ControlMessage> before = {}, int answer_after = 1) {
  ScriptedResponder s{&d};
  s.before = std::move(before);
  s.answer_after = answer_after;
  return s;
}

// A hello is sent every 2 seconds and the last one gets its full wait too. LAN therefore fails
// after 3 hellos at 6,000 ms, and BLE or a wire without traits after 12 hellos at 24,000 ms.
TEST(CertKex, SilentPeerGetsTheWiresNumberOfHellos) {
  struct Case {
    FakeWire::Traits traits;
    std::size_t hellos;
  };
  for (const Case c : {Case{{.lan = true}, 3}, Case{{.ble = true}, 12}, Case{{}, 12}}) {
    const KexRun r = run_kex(c.traits, std::nullopt);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(r.result.error().message(),
              "same-account KEX: no session-ack after hello retransmits (peer never subscribed)");
    EXPECT_EQ(r.hellos_sent, c.hellos);
    EXPECT_EQ(r.elapsed_ms, static_cast<std::int64_t>(c.hellos) * 2'000);
  }
}

TEST(CertKex, AgreesTheResponderKeyAndNamesThePeer) {
  // Three is also the most hellos a LAN wire sends, so the second round shows that an answer to
  // the very last one is still accepted.
  for (int answer_after : {1, 3}) {  // the third hello is the same hello, retransmitted
    const KexRun r = run_kex({.lan = true}, answering(sibling(), {}, answer_after));
    ASSERT_TRUE(r.result) << r.result.error().display();
    ASSERT_TRUE(r.peer->session_key);
    // Each side derived its key from its own ephemeral secret and the other's public key, so equal
    // keys show that both used the same inputs in the same order.
    EXPECT_EQ(r.result->session_key, *r.peer->session_key);
    EXPECT_EQ(r.result->peer_name, "sibling");
    EXPECT_EQ(r.result->peer_device_type, "laptop");
    EXPECT_EQ(r.result->peer_device_pub, sibling().device_pub);
    // The device id is not sent as such: it is the SHA-256 of the device key in the certificate,
    // in hex.
    EXPECT_EQ(r.result->peer_device_id, encoding::to_hex(crypto::sha256(sibling().device_pub)));
    EXPECT_EQ(r.result->peer_tls_cert_fp, sibling().tls_fp_hex);
    ASSERT_EQ(r.peer->hellos.size(), static_cast<std::size_t>(answer_after));
    // The responder derives its key from the last hello it read. If a retransmit carried a new
    // ephemeral key, an answer to one hello would not fit the secret behind another.
    for (const auto& h : r.peer->hellos) EXPECT_EQ(h, r.peer->hellos.front());
    const auto& h = r.peer->hellos.front();
    EXPECT_TRUE(h.kex);
    EXPECT_EQ(h.tier, control::TrustTier::SameAccount);
    EXPECT_FALSE(h.files);
    EXPECT_EQ(h.session_id, encoding::to_hex(kCertKexSid));
  }
}

// A frame of a session that is not ours. The initiator holds no key for it yet and can just count
// it.
ControlMessage sealed_line() { return ControlMessage(control::SealedEnvelope{"AAAA"}); }
ControlMessage salt_line() { return ControlMessage(control::SealSaltAdv{"c2FsdA", std::nullopt, std::nullopt}); }
// Marked as accepted, but under another session's id and with empty key fields. It has to be
// passed over by its id before those fields are parsed, or it would fail as a bad ack.
ControlMessage foreign_ack() {
  return ControlMessage(control::SessionAck{"00000000000000000000000000000000", "", "", true, "", "", std::nullopt});
}

// Some lines are tolerated ahead of the ack, up to a limit for each kind: one seal-salt, eight
// sealed frames, eight acks for another id. One more ends the exchange with a text that names the
// cause, and an unexpected kind such as pause ends it at once.
TEST(CertKex, LinesBeforeTheAck) {
  struct Case {
    const char* name;
    std::vector<ControlMessage> before;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"advert reply", {salt_line()}, nullptr},
      {"second advert", {salt_line(), salt_line()}, "same-account KEX: expected session-ack, got seal-salt"},
      {"eight sealed frames", std::vector<ControlMessage>(8, sealed_line()), nullptr},
      {"nine sealed frames", std::vector<ControlMessage>(9, sealed_line()),
       "same-account KEX: peer wire is still serving a previous session (9 sealed frames, no session-ack)"},
      {"eight foreign acks", std::vector<ControlMessage>(8, foreign_ack()), nullptr},
      {"nine foreign acks", std::vector<ControlMessage>(9, foreign_ack()),
       "same-account KEX: peer kept answering with a session-ack for another session id (last "
       "00000000000000000000000000000000, ours abcdef0123456789103254769" "8badcfe)"},
      {"another kind", {ControlMessage(control::Pause{"abcdef01234567891032547698badcfe"})},
       "same-account KEX: expected session-ack, got pause"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On LAN the initiator gives up after three unanswered hellos, so the accepted rows also show
    // that skipped lines do not use up hellos.
    const KexRun r = run_kex({.lan = true}, answering(sibling(), c.before));
    if (!c.error) {
      ASSERT_TRUE(r.result) << r.result.error().display();
      EXPECT_EQ(r.result->session_key, *r.peer->session_key);
      EXPECT_EQ(r.hellos_sent, 1u);  // each skipped line re-armed the limit
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().kind(), ErrorKind::Protocol);
      EXPECT_EQ(r.result.error().message(), c.error);
    }
  }
}

TEST(CertKex, UpperCaseSessionIdIsOurs) {
  ScriptedResponder s = answering(sibling());
  // A correct ack, but with the id in upper case.
  auto inner = std::make_shared<test::PeerRecord>();
  // When make_ack returns an ack, run_responder sends it and leaves without filling in the
  // record's session_key. The lambda therefore stores the key it derives in `inner`, for the
  // comparison at the end.
  s.make_ack = [inner](const control::SessionHello& hello) -> std::optional<control::SessionAck> {
    const auto sid = *encoding::from_hex_array<16>(hello.session_id);
    auto sh = *session_kex::sign_hello({sibling().tls_fp_hex, sibling().device_seed}, sid);
    const auto shared = *crypto::x25519_shared(sh.eph.secret, *crypto::b64url_decode_32(hello.eph_pub));
    // The responder's device key comes first and the initiator's second, as in run_responder.
    // Swapped keys would give another session key.
    inner->session_key = cert_kex_session_key(shared, sid, sibling().device_pub, me().device_pub);
    std::string upper = hello.session_id;
    // The cast to unsigned char comes first because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return control::SessionAck{upper, cert_envelope::encode(sibling().cert), encoding::base64url_encode(sh.eph.public_key),
                               true, sibling().tls_fp_hex, encoding::base64url_encode(sh.eph_sig), std::nullopt};
  };
  const KexRun r = run_kex({.lan = true}, s);
  ASSERT_TRUE(r.result) << r.result.error().display();
  EXPECT_EQ(r.result->session_key, *inner->session_key);
}

// Carries our own session id, since an ack under another id would be skipped rather than read as a
// refusal. The key fields stay empty because a refusal is reported before they are needed.
control::SessionAck refusal(std::optional<control::SessionReject> reject) {
  return {encoding::to_hex(kCertKexSid), "", "", false, "", "", std::move(reject)};
}

// Each row pairs an ack with the lane we opened and fixes both the kind and the exact text of the
// error. A null ack leaves run_responder to build its regular one, so that row fails on the
// certificate alone.
TEST(CertKex, AckFailures) {
  struct Case {
    const char* name;
    std::function<std::optional<control::SessionAck>(const control::SessionHello&)> ack;
    KexLane lane;
    const KexDevice* responder;
    ErrorKind kind;
    std::string error;
  };
  auto fixed = [](control::SessionAck a) {
    return [a](const control::SessionHello&) -> std::optional<control::SessionAck> { return a; };
  };
  // A well-formed ack whose one member `edit` spoils.
  auto edited = [](std::function<void(control::SessionAck&)> edit) {
    // Signs anew on each call, over the sibling's real fingerprint and our session id, so the ack
    // would be accepted if nothing were changed.
    return [edit](const control::SessionHello& hello) -> std::optional<control::SessionAck> {
      auto sh = *session_kex::sign_hello({sibling().tls_fp_hex, sibling().device_seed}, kCertKexSid);
      control::SessionAck a{hello.session_id, cert_envelope::encode(sibling().cert),
                            encoding::base64url_encode(sh.eph.public_key), true, sibling().tls_fp_hex,
                            encoding::base64url_encode(sh.eph_sig), std::nullopt};
      // The edit comes after signing, so eph_sig still covers the old values. A different but
      // well-formed tls_cert_fp thus gets through parsing and fails at the signature, while "zz"
      // already fails at parsing.
      edit(a);
      return a;
    };
  };
  // The same refusal without a reason is reported by lane: a Protocol error on the own-account
  // lane, a Transport error on the friend lane. With tier-mismatch, the text names the receiver's
  // lane when the ack gives one.
  const std::vector<Case> cases = {
      {"tier mismatch, lane undisclosed", fixed(refusal(control::SessionReject{"tier-mismatch", std::nullopt})),
       session_kex::OwnAccount{}, &sibling(), ErrorKind::Protocol,
       "trust-lane mismatch: we opened the same-account lane, the receiver serves a lane it did not disclose"},
      {"tier mismatch, friend lane", fixed(refusal(control::SessionReject{"tier-mismatch", control::TrustTier::SameAccount})),
       session_kex::AccountKey{friend_device().account_pub}, &friend_device(), ErrorKind::Protocol,
       "trust-lane mismatch: we opened the friend lane, the receiver serves same-account"},
      {"no responder", fixed(refusal(control::SessionReject{"kex-lane-unsupported", std::nullopt})),
       session_kex::OwnAccount{}, &sibling(), ErrorKind::Protocol, "peer has no cert-KEX responder on this rung"},
      {"a receiver at its share of sessions", fixed(refusal(control::SessionReject{"too-many-sessions", std::nullopt})),
       session_kex::OwnAccount{}, &sibling(), ErrorKind::Protocol, "the receiver refused the session (too-many-sessions)"},
      {"plain refusal", fixed(refusal(std::nullopt)), session_kex::OwnAccount{}, &sibling(), ErrorKind::Protocol,
       "same-account KEX: peer rejected same-account session (different account / cert invalid)"},
      {"plain refusal on the friend lane", fixed(refusal(std::nullopt)),
       session_kex::AccountKey{friend_device().account_pub}, &friend_device(), ErrorKind::Transport,
       "the friend's device refused the session: it no longer takes this account as a friend (removed, or this "
       "account was blocked)"},
      {"friend cert on the own lane", nullptr, session_kex::OwnAccount{}, &friend_device(), ErrorKind::CertInvalid,
       "cert aid does not match expected account pubkey"},
      {"bad eph_pub", edited([](control::SessionAck& a) { a.eph_pub = a.eph_pub.substr(1); }), session_kex::OwnAccount{},
       &sibling(), ErrorKind::Protocol, "same-account KEX: bad ack eph_pub"},
      {"bad tls fp", edited([](control::SessionAck& a) { a.tls_cert_fp = "zz"; }), session_kex::OwnAccount{},
       &sibling(), ErrorKind::Protocol, "same-account KEX: bad ack tlsCertFp"},
      {"bad eph_sig", edited([](control::SessionAck& a) { a.eph_sig = "AAAA"; }), session_kex::OwnAccount{},
       &sibling(), ErrorKind::Protocol, "same-account KEX: bad ack eph_sig"},
      {"signature of another fingerprint",
       edited([](control::SessionAck& a) { a.tls_cert_fp = encoding::to_hex(pn::test::pub_of(0x77)); }),
       session_kex::OwnAccount{}, &sibling(), ErrorKind::Protocol, "same-account KEX: ack eph_sig verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponder s = answering(*c.responder);
    s.make_ack = c.ack;
    const KexRun r = run_kex({.lan = true}, s, c.lane);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind(), c.kind);
    EXPECT_EQ(r.result.error().message(), c.error);
  }
}

// The lane carries the account key that the friend's certificate must belong to. It also sets the
// tier in the hello, Friend here instead of SameAccount.
TEST(CertKex, FriendLaneAcceptsTheFriendsCertificate) {
  const KexRun r = run_kex({.ble = true}, answering(friend_device()), session_kex::AccountKey{friend_device().account_pub});
  ASSERT_TRUE(r.result) << r.result.error().display();
  EXPECT_EQ(r.peer->hellos.front().tier, control::TrustTier::Friend);
  EXPECT_EQ(r.result->session_key, *r.peer->session_key);
}

TEST(CertKex, WireFailureKeepsItsKind) {
  test::OutboundRig rig;
  auto [near, far] = pn::test::make_fake_link(rig.clock, rig.ctx.get_executor(), {.lan = true}, {});
  // Queued before the exchange starts, so the initiator meets it on a read. The error must come
  // out unchanged, not turned into the Protocol error for a missing ack.
  near->push_incoming_error(PnError::transport("control pipe closed"));
  auto got = rig.run(initiate(near, me().identity(), kCertKexSid, session_kex::OwnAccount{}, *rig.clock), 100ms, 100);
  // Two layers: the outer value says that the coroutine ended, the inner one is the result it
  // ended with.
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), ErrorKind::Transport);
  EXPECT_EQ(got->error().message(), "control pipe closed");
}

}  // namespace
}  // namespace pn::outbound
