// The certless session-hello of a paired sender over a BLE conn: a hello
// signed with the peer's device key under a completed pairing record, and
// each check that refuses one, in order; the replay cache keeps an id even
// when a later check failed. Then the sealed carriers of such a peer, and
// offer lines under its pairing key or the keys of a certificate link.
#include "session/receive_drivers/ble_lines.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/control/service.hpp"
#include "support/ble_fakes.hpp"
#include "support/control_pipe.hpp"
#include "support/log_capture.hpp"
#include "support/session_fixture.hpp"
#include "wires/ble/frame.hpp"
#include "wires/ble/service.hpp"

namespace pn {
namespace {

// The session's handler of a BLE link's transfer lines, as its router holds it.
inline std::shared_ptr<receive_drivers::BleLines> sealed_and_hello_lines(CoreSession& s) {
  return std::dynamic_pointer_cast<receive_drivers::BleLines>(
      s.ble_control->lines().handler<wires::ble::TransferHandler>());
}

struct Hello {
  test::SessionFixture f;
  std::shared_ptr<CoreSession> s = f.open();
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  crypto::Ed25519KeyPair peer = crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{7});
  crypto::PublicKey32 eph{};
  std::array<std::uint8_t, 32> fp{};
  std::shared_ptr<wires::ble::BleRawConn> raw;

  Hello() {
    eph.fill(0x33);
    fp.fill(0x44);
    PairingRecord r;
    r.peer_device_pub = peer.public_key;
    r.peer_eph_pub = eph;
    r.peer_tls_cert_fp = fp;
    r.pairing_key.fill(0x55);
    r.transcript_hash.fill(0x66);
    r.peer_name = "peer";
    s->pairing->insert_record(encoding::to_hex(crypto::sha256(peer.public_key)), r);
    s->ble_control->set_radio(radio);
    EXPECT_TRUE(s->ble_control->start_plane("everyone"));
    // A conn this device dialled for no one: nothing else reads its lines.
    s->ble_control->handle_link_event("AA", "AA", true, 185);
    raw = s->ble_control->raw_conn("AA");
    radio->clear();
  }

  std::string line(std::string sid, std::array<std::uint8_t, 32> hello_fp, bool good_sig = true,
                   std::string cert = "", std::optional<std::size_t> files = std::nullopt) {
    auto id = *encoding::from_hex_array<16>(sid);
    auto sig = crypto::ed25519_sign(peer.seed.span(), session_kex::bind_transcript(id, eph, hello_fp));
    if (!good_sig) sig[0] ^= 1;
    control::SessionHello h;
    h.session_id = sid;
    h.device_cert = cert;
    h.eph_pub = encoding::base64url_encode(eph);
    h.tls_cert_fp = encoding::to_hex(hello_fp);
    h.eph_sig = encoding::base64url_encode(sig);
    if (files) {
      control::NearbyFileDesc d{std::string(32, 'f'), "a.txt", 1, std::string(64, '0'), std::string(64, '0'), {}, 1};
      h.files = std::vector<control::NearbyFileDesc>(*files, d);
    }
    return *ControlMessage(std::move(h)).to_json();
  }
  Status run(std::string text) {
    return s->runtime().block_on(sealed_and_hello_lines(*s)->session_hello("AA", raw, std::move(text)));
  }
  std::vector<std::string> sent() {
    wires::ble::Reassembly r;
    std::vector<std::string> out;
    for (const auto& frame : radio->frames())
      if (auto l = r.feed(frame); l && *l) out.push_back(**l);
    return out;
  }
};

TEST(BleSessionHello, EachCheckRefusesInOrderAndAnIdIsServedOnce) {
  Hello t;
  auto other_fp = t.fp;
  other_fp[31] ^= 1;
  crypto::PublicKey32 stranger_eph{};
  stranger_eph.fill(0x99);
  struct Case {
    std::string line;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not json", ErrorKind::Protocol, "expected session-hello over BLE"},
      {t.line(std::string(32, '1'), t.fp, true, "cert"), ErrorKind::Protocol,
       "same-account session-hello over BLE is deferred (Plan 3b)"},
      {t.line(std::string(32, '2'), t.fp, false), ErrorKind::VerificationFailed,
       "session-hello eph_sig verification failed"},
      {t.line(std::string(32, '3'), other_fp), ErrorKind::CertInvalid, "hello tls_cert_fp != pairing-pinned fp (B-N.8)"},
      {t.line(std::string(32, '4'), t.fp, true, "", 4097), ErrorKind::Protocol, "too many offered files"},
      // Every check passed: only the consent card is missing, no receiver runs.
      {t.line(std::string(32, '5'), t.fp), ErrorKind::Protocol,
       "no incoming Nearby consent listener registered (BLE session-hello)"},
  };
  for (const auto& c : cases) {
    auto r = t.run(c.line);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_TRUE(t.sent().empty());
  // An id seen once is refused whatever happened to it; a certificate hello
  // failed before the cache and leaves its id free.
  for (char id : {'2', '3', '4', '5'}) {
    auto again = t.run(t.line(std::string(32, id), t.fp));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "session-hello replay: session_id already seen (C.1 replay cache)") << id;
  }
  auto fresh = t.run(t.line(std::string(32, '1'), t.fp));
  EXPECT_EQ(fresh.error().message(), "no incoming Nearby consent listener registered (BLE session-hello)");
}

TEST(BleSessionHello, AHelloOfNoPairedPeerGetsOneUnknownPeerWithItsSessionId) {
  Hello t;
  t.eph.fill(0x99);  // the key no record holds
  const std::string sid(32, 'a');
  auto r = t.run(t.line(sid, t.fp));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "certless session-hello from an unpaired peer (no completed pairing record)");
  EXPECT_EQ(t.sent(), (std::vector<std::string>{R"({"type":"unknown-peer","sessionId":")" + sid + R"("})"}));
}

// Sealed carriers between two devices that share a pairing key: each side's
// own control-seal context, one sealing and one opening.
struct BleSealedLine : ::testing::Test {
  test::SessionFixture fa, fb;
  std::shared_ptr<CoreSession> a = fa.open();
  std::shared_ptr<CoreSession> b = fb.open();
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  std::shared_ptr<wires::ble::BleRawConn> raw;
  crypto::PublicKey32 a_pub{}, b_pub{};
  std::string a_id, b_id;
  std::array<std::uint8_t, 32> key{};
  test::LogCapture logs;
  bool paired = true;

  void SetUp() override {
    a_pub = a->keystore().nearby_identity()->device_pub;
    b_pub = b->keystore().nearby_identity()->device_pub;
    a_id = encoding::to_hex(crypto::sha256(a_pub));
    b_id = encoding::to_hex(crypto::sha256(b_pub));
    key.fill(0x5a);
    // Each side's record of the other, with the one key both hold.
    PairingRecord of_b, of_a;
    of_b.peer_device_pub = b_pub;
    of_b.pairing_key = key;
    of_a.peer_device_pub = a_pub;
    of_a.pairing_key = key;
    if (paired) {
      a->pairing->insert_record(b_id, of_b);
      b->pairing->insert_record(a_id, of_a);
    } else {
      // What a certificate exchange leaves on both ends of the link instead.
      for (auto [self, peer, peer_pub] : {std::tuple{a, b_id, b_pub}, std::tuple{b, a_id, a_pub}}) {
        control::CertLinkKeys keys;
        keys.texts = {std::string(64, 'f'), "desk", "desktop"};
        keys.seal_key = crypto::SecretKey32(key);
        keys.peer_ordering = peer_pub;
        self->control->cert_link_keys_for(peer, keys);
      }
    }
    b->ble_control->set_radio(radio);
    ASSERT_TRUE(b->ble_control->start_plane("everyone"));
    b->ble_control->handle_link_event("AA", "AA", true, 185);
    raw = b->ble_control->raw_conn("AA");
    ASSERT_TRUE(raw);
    radio->clear();
  }

  // The frame of A's carrier for `line`, sealed on A's context for B.
  std::string sealed_by_a(ControlMessage line) {
    auto [near, far] = test::make_control_pipe(a->runtime().executor());
    auto wire = a->control->sealed_transport_for_peer(b_id, near, key, b_pub, a_pub);
    EXPECT_TRUE(a->runtime().block_on(wire->send(line)));
    auto carrier = a->runtime().block_on(far->recv());
    EXPECT_TRUE(carrier);
    return carrier->get_if<control::SealedEnvelope>()->frame;
  }
  Status open_on_b(const std::string& frame, bool authenticated = true) {
    return b->runtime().block_on(sealed_and_hello_lines(*b)->sealed_line("AA", a_id, raw, frame, authenticated));
  }
  bool said(std::string_view m) { return !logs.with_message(m).empty(); }
};

TEST_F(BleSealedLine, AQuickShareEndIsOpenedAndRoutedOnceAndItsReplayIsDropped) {
  const std::string frame = sealed_by_a(ControlMessage(control::QuickShareEnd{}));
  ASSERT_TRUE(open_on_b(frame));
  // Under the pairing key the line is handled, not skipped: B holds no quick share with A.
  EXPECT_TRUE(said("quick-share-end for a peer holding no quick share session \u2014 dropping"));
  EXPECT_FALSE(said("skipping a sealed non-hello first line"));
  EXPECT_FALSE(said("dropping a sealed control line: open failed (replay/reflection/tamper)"));
  logs.clear();
  ASSERT_TRUE(open_on_b(frame));
  EXPECT_TRUE(said("dropping a sealed control line: open failed (replay/reflection/tamper)"));
  EXPECT_FALSE(said("quick-share-end for a peer holding no quick share session \u2014 dropping"));
}

TEST_F(BleSealedLine, ALineNoKeyOfThePeerOpensAndAMangledFrameAreDropped) {
  std::string frame = sealed_by_a(ControlMessage(control::QuickShareEnd{}));
  // B's record of A under another key: nothing B holds opens the frame.
  PairingRecord other;
  other.peer_device_pub = a_pub;
  other.pairing_key.fill(0x11);
  b->pairing->insert_record(a_id, other);
  ASSERT_TRUE(open_on_b(frame));
  EXPECT_TRUE(said("dropping a sealed control line: no key this device holds for the peer opens it "
                   "(unauthenticated/unbridged, or sealed under a key we do not have)"));
  ASSERT_TRUE(open_on_b("not base64 !"));
  EXPECT_TRUE(said("dropping a sealed carrier: the frame is not valid base64"));
}

// An offer line is the offer service's on either lane a device proves itself on.
struct BleOfferLine : BleSealedLine, ::testing::WithParamInterface<bool> {
  BleOfferLine() { paired = GetParam(); }
};

TEST_P(BleOfferLine, ReachesTheOfferServiceAndIsNotSkipped) {
  control::TransferOfferRespond answer;
  answer.offer_id = "never-offered";
  answer.status = "accepted";
  ASSERT_TRUE(open_on_b(sealed_by_a(ControlMessage(answer))));
  EXPECT_EQ(logs.with_message("dropping offer-respond: no retained send manifest for this offer").size(), 1u);
  EXPECT_FALSE(said("skipping a sealed non-hello first line"));
  EXPECT_FALSE(said("dropping a sealed control line: no key this device holds for the peer opens it "
                    "(unauthenticated/unbridged, or sealed under a key we do not have)"));
  // A line a certificate link may not carry is still refused on it.
  if (!paired) {
    ASSERT_TRUE(open_on_b(sealed_by_a(ControlMessage(control::QuickShareEnd{}))));
    EXPECT_TRUE(said("dropping a sealed control line: a cert-KEX link key proves an ACCOUNT identity, not a pairing "
                     "key, so it may carry only the offer/receipt notices"));
  }
}

INSTANTIATE_TEST_SUITE_P(PairingAndCertificateLink, BleOfferLine, ::testing::Bool());

}  // namespace
}  // namespace pn
