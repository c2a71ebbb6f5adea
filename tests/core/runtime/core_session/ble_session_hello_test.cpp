// The certless session-hello of a paired sender over a BLE conn: a hello
// signed with the peer's device key under a completed pairing record, and
// each check that refuses one, in order; the replay cache keeps an id even
// when a later check failed.
#include "runtime/core_session/ble_lines.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "runtime/core_session/core_session.hpp"
#include "support/ble_fakes.hpp"
#include "support/session_fixture.hpp"
#include "wires/ble/frame.hpp"
#include "wires/ble/service.hpp"

namespace pn {
namespace {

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
    return s->runtime().block_on(core_session::ble_session_hello(s, "AA", raw, std::move(text), nullptr));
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

}  // namespace
}  // namespace pn
