// The sender's certificate session handshake against a receiver played in
// the test: its ack is built from the session-hello it receives, with its
// own certificate and binding, and it answers the key-possession probe.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/detached.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/crypto/probe.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/sessions/sender/session_handshake.hpp"
#include "support/control_pipe.hpp"
#include "support/fill_keys.hpp"

namespace pn::sessions {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Identity {
  crypto::Ed25519KeyPair device;
  SignedCertBody cert;
  std::string tls_fp;
};

// Only the first fingerprint byte is `fp_fill`, the other 31 are zero, giving 64 hex digits. The
// certificate names the public key of the same seed the device signs with, so a signature made
// with `device.seed` can be checked against the certificate.
Identity identity_of(std::uint8_t device_fill, const crypto::Ed25519KeyPair& account, std::uint8_t fp_fill) {
  Identity id;
  id.device = crypto::ed25519_from_seed(test::key_of(device_fill));
  CertBody body;
  body.aid = account.public_key;
  body.did = id.device.public_key;
  body.name = "device";
  body.type = "desktop";
  id.cert = sign_device_cert(body, account.seed);
  id.tls_fp = encoding::to_hex(std::array<std::uint8_t, 32>{fp_fill});
  return id;
}

// How the played receiver spoils its answer.
enum class Spoil { None, ProbeAckFirst, Reject, RejectBusy, OtherSessionSig, ShortFp };

// Plays one handshake: hello in, ack out, then one probe proof in and its answer out, returning
// early when something else arrives. It is detached, so it owns its arguments by value. `key_out`
// is set only after the ack was sent and the shared secret computed; with `ProbeAckFirst` it never
// is, so only the success case may wait for it.
asio::awaitable<void> play_receiver(std::shared_ptr<test::ControlPipeEnd> end, Identity me, Spoil spoil,
                                    std::shared_ptr<std::promise<std::string>> key_out) {
  auto got = co_await end->recv();
  if (!got) co_return;
  const auto* hello = got->get_if<control::SessionHello>();
  if (!hello) co_return;
  auto sid = encoding::from_hex_array<16>(hello->session_id);
  auto peer_eph = crypto::b64url_decode_32(hello->eph_pub);
  auto eph = crypto::x25519_ephemeral();
  auto fp = encoding::from_hex_array<32>(me.tls_fp);
  auto bound_sid = *sid;
  // Flips one bit in the signed copy only. The ack still carries the true session id, so nothing
  // but the signature check can notice.
  if (spoil == Spoil::OtherSessionSig) bound_sid[0] ^= 1;
  auto sig = crypto::ed25519_sign(me.device.seed, session_kex::bind_transcript(bound_sid, eph.public_key, *fp));
  if (spoil == Spoil::ProbeAckFirst) {
    // A well-formed message that even claims success: the sender has to turn it down for its kind
    // alone.
    ControlMessage wrong(control::ProbeAck{hello->session_id, true, ""});
    (void)co_await end->send(wrong);
    co_return;
  }
  control::SessionAck ack;
  ack.session_id = hello->session_id;
  ack.device_cert = cert_envelope::encode(me.cert);
  ack.eph_pub = encoding::base64url_encode(eph.public_key);
  // Both refusals clear `accept`, but only `RejectBusy` fills in a reason; a plain `Reject` leaves
  // the sender to word the refusal itself.
  ack.accept = spoil != Spoil::Reject && spoil != Spoil::RejectBusy;
  if (spoil == Spoil::RejectBusy) ack.reject = control::SessionReject{"too-many-sessions", std::nullopt};
  // Cuts 64 hex digits to 63 while the signature still covers the full fingerprint, so the text's
  // length is the only thing wrong.
  ack.tls_cert_fp = spoil == Spoil::ShortFp ? me.tls_fp.substr(1) : me.tls_fp;
  ack.eph_sig = encoding::base64url_encode(sig);
  ControlMessage answer(ack);
  if (!co_await end->send(answer)) co_return;
  auto shared = crypto::x25519_shared(eph.secret, *peer_eph);
  if (!shared) co_return;
  // The sender's ephemeral key goes in before the receiver's. Both sides must keep this order, or
  // they derive different keys from the same secret.
  auto key = session_kex::derive_session_key(*shared, *sid, *peer_eph, eph.public_key);
  key_out->set_value(encoding::to_hex(key));
  auto proof = co_await end->recv();
  if (!proof) co_return;
  if (const auto* p = proof->get_if<control::ProbeProof>()) {
    // The verdict on the sender's proof is passed on as it is, so a sender holding another key
    // would be told so and the sound case would fail.
    auto a = crypto::probe::answer(key, p->session_id, p->nonce, p->proof);
    ControlMessage probe_ack(control::ProbeAck{p->session_id, a.ok, a.ack_proof});
    (void)co_await end->send(probe_ack);
  }
}

// Ignores the address and gives out the same pipe end on each open.
class PipeConnector final : public ControlConnector {
 public:
  explicit PipeConnector(ControlTransportHandle t) : t_(std::move(t)) {}
  asio::awaitable<Result<ControlTransportHandle>> open(PeerAddr) override { co_return t_; }

 private:
  ControlTransportHandle t_;
};

// Notes the fingerprint and URL it was asked for and returns no endpoint, since the test looks
// only at the request. An empty `made` means no client was asked for.
class NotedClients final : public DataClients {
 public:
  std::shared_ptr<DataEndpoint> lan_client(std::string fp, std::string url) override {
    made = fp + " " + url;
    return nullptr;
  }
  std::string made;
};

TEST(SenderHandshake, AgreesTheKeyOrNamesWhatWasWrong) {
  auto clock = std::make_shared<ManualClock>();
  auto rt = *SafeRuntime::build(RuntimeOptions{.clock = clock});
  const auto account = crypto::ed25519_from_seed(test::key_of(1));
  const auto other_account = crypto::ed25519_from_seed(test::key_of(2));
  const Identity me = identity_of(3, account, 0xaa);
  struct Case {
    std::string name;
    Spoil spoil;
    const crypto::Ed25519KeyPair* peer_account;
    std::string own_fp;
    ErrorKind kind;
    std::string text;  // empty: success
  };
  // `kind` is not looked at in the row without a text. In the "rejected" row the peer's
  // certificate also comes from the other account, yet the expected text is that of the refusal.
  const std::vector<Case> cases = {
      {"sound", Spoil::None, &account, me.tls_fp, ErrorKind::Internal, ""},
      {"probe-ack first", Spoil::ProbeAckFirst, &account, me.tls_fp, ErrorKind::Protocol, "expected session-ack"},
      {"rejected", Spoil::Reject, &other_account, me.tls_fp, ErrorKind::CertInvalid,
       "peer rejected session (different account or cert invalid)"},
      // A refusal that names its reason reaches the user as itself.
      {"busy", Spoil::RejectBusy, &account, me.tls_fp, ErrorKind::CertInvalid, "peer rejected session: too-many-sessions"},
      {"other session", Spoil::OtherSessionSig, &account, me.tls_fp, ErrorKind::CertInvalid,
       "ack eph_sig verification failed"},
      {"63 hex", Spoil::ShortFp, &account, me.tls_fp, ErrorKind::CertInvalid, "bad ack tlsCertFp"},
      {"own fp", Spoil::None, &account, me.tls_fp.substr(1), ErrorKind::Internal, "our tlsCertFp not 32 bytes"},
  };
  for (const auto& c : cases) {
    const Identity peer = identity_of(4, *c.peer_account, 0xbb);
    auto [mine, theirs] = test::make_control_pipe(rt->executor());
    auto key = std::make_shared<std::promise<std::string>>();
    asio::co_spawn(rt->executor(), play_receiver(theirs, peer, c.spoil, key), asio::detached);
    auto clients = std::make_shared<NotedClients>();
    HandshakeInputs in;
    in.cert = me.cert;
    in.tls_fp = c.own_fp;
    in.data_addr = PeerAddr(asio::ip::make_address("fe80::1"), 53317);
    in.account_key = account.public_key;
    in.device_seed = me.device.seed;
    in.device_pub = me.device.public_key;
    in.connector = std::make_shared<PipeConnector>(mine);
    in.data_clients = clients;
    in.clock = clock;
    auto got = rt->block_on(sender_handshake(std::move(in)));
    if (c.text.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      auto agreed = key->get_future();
      ASSERT_EQ(agreed.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(encoding::to_hex(got->session_key), agreed.get());
      // The peer's device id is the hex SHA-256 of the device public key in its certificate, not
      // the key itself.
      EXPECT_EQ(got->peer_device_id, encoding::to_hex(crypto::sha256(peer.device.public_key)));
      EXPECT_EQ(got->peer_tls_fp, peer.tls_fp);
      // The data client is pinned to the fingerprint from the ack and uses the address given in
      // the inputs; an IPv6 host needs the brackets to keep its colons apart from the port.
      EXPECT_EQ(clients->made, peer.tls_fp + " https://[fe80::1]:53317");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), c.kind) << c.name;
      EXPECT_EQ(got.error().message(), c.text) << c.name;
      // A handshake that fails at any of these steps must not have asked for a data client.
      EXPECT_TRUE(clients->made.empty()) << c.name;
    }
    if (c.name == "own fp") {
      // The sender's own fingerprint is checked before the hello, so nothing at all went out on
      // the wire.
      EXPECT_TRUE(mine->sent_lines().empty());
    }
    // Ends a receiver still waiting in `recv`: for a hello in the "own fp" case, for a probe proof
    // after a refused ack.
    theirs->close_incoming();
  }
}

}  // namespace
}  // namespace pn::sessions
