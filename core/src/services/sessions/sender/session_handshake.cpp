/*
 * Runs as one coroutine in which each step uses only values that earlier steps have checked, and
 * the first failure returns its error at once. The random session id ties the steps together: it
 * goes into both signed transcripts, the key derivation and the probe. Trust in the peer is built
 * as a chain, from the account key to the device certificate, to the device key in it, to the
 * ephemeral key and TLS fingerprint that key signed. The outcome is filled in only after the probe
 * succeeds, so a caller never receives a partly proven session.
 */
#include "services/sessions/sender/session_handshake.hpp"

#include <chrono>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/session_error.hpp"
#include "services/sessions/sender/control_probe.hpp"
#include "services/sessions/sender/data_supervisor.hpp"
#include "services/sessions/sender/handshake.hpp"
#include "services/sessions/timeouts.hpp"

namespace pn::sessions {

namespace {
PnError refused(SessionError::Kind kind, std::string text) {
  return PnError::from_session_error(SessionError::of(kind, std::move(text)));
}
}  // namespace

// The inputs are taken by value, so they live in the coroutine across its suspensions; `random` is
// a reference and must outlive the whole handshake, since the probe at the end still draws on it.
boost::asio::awaitable<Result<HandshakeOutcome>> sender_handshake(HandshakeInputs in, crypto::RandomSource& random) {
  using K = SessionError::Kind;
  auto opened = co_await in.connector->open(in.control_addr);
  if (!opened) co_return fail(opened.error());
  ControlTransportHandle control = std::move(*opened);

  Id16 session_id{};
  if (auto r = random.fill(session_id); !r) co_return fail(refused(K::Internal, "csprng: " + r.error()));
  auto eph = crypto::x25519_ephemeral(random);
  auto own_fp = encoding::from_hex_array<32>(in.tls_fp);
  // The text must be exactly 64 hex digits, two for each of the 32 bytes, as well as decode.
  if (!own_fp || in.tls_fp.size() != 64) co_return fail(refused(K::TlsCertFp, "our"));
  const auto own_bind = session_kex::bind_transcript(session_id, eph.public_key, *own_fp);
  crypto::Signature64 own_sig = crypto::ed25519_sign(in.device_seed, own_bind);
  in.device_seed = crypto::SecretKey32{};  // the seed's copy is not kept past signing

  const std::string sid_hex = encoding::to_hex(session_id);
  ControlMessage hello(control::SessionHello{sid_hex, cert_envelope::encode(in.cert),
                                             encoding::base64url_encode(eph.public_key), in.tls_fp,
                                             encoding::base64url_encode(own_sig), std::nullopt, false, std::nullopt});
  if (auto sent = co_await control->send(hello); !sent) co_return fail(sent.error());

  // The 60 second limit covers this one receive. The next message has to be the ack: any other
  // type ends the handshake rather than being skipped.
  auto got = co_await recv_control_with_timeout(*in.clock, recv_boxed(control), std::chrono::milliseconds{kAckLimitMs});
  if (!got) co_return fail(got.error());
  const auto* ack = got->get_if<control::SessionAck>();
  if (!ack) co_return fail(refused(K::Protocol, "expected session-ack"));
  // The receiver's reason, as it gave it, when it named one.
  if (!ack->accept && ack->reject && !ack->reject->reason.empty())
    co_return fail(refused(K::CertInvalid, "peer rejected session: " + ack->reject->reason));
  // Reached when the peer gave no reason or an empty one.
  if (!ack->accept) co_return fail(refused(K::CertInvalid, "peer rejected session (different account or cert invalid)"));

  auto cert = cert_envelope::decode(ack->device_cert);
  if (!cert) co_return fail(cert.error());
  // `body->did` may be used as the peer's key only after this check under the account key.
  auto body = identity::cert::verify_device_cert(cert->body, cert->sig, in.account_key);
  if (!body) co_return fail(body.error());
  auto peer_eph = crypto::b64url_decode_32(ack->eph_pub);
  if (!peer_eph) co_return fail(refused(K::CertInvalid, "bad ack eph_pub"));
  auto peer_fp = encoding::from_hex_array<32>(ack->tls_cert_fp);
  if (!peer_fp || ack->tls_cert_fp.size() != 64) co_return fail(refused(K::CertInvalid, "bad ack tlsCertFp"));
  // Built from the session id generated here, not one read from the ack, and from the peer's own
  // key and fingerprint, so the signature below has to cover all three.
  const auto peer_bind = session_kex::bind_transcript(session_id, *peer_eph, *peer_fp);
  if (!crypto::ed25519_valid_public_key(body->did)) co_return fail(refused(K::CertInvalid, "ack did invalid"));
  auto peer_sig = crypto::b64url_decode_64(ack->eph_sig);
  if (!peer_sig) co_return fail(refused(K::CertInvalid, "bad ack sig"));
  if (!crypto::ed25519_verify(body->did, peer_bind, *peer_sig))
    co_return fail(refused(K::CertInvalid, "ack eph_sig verification failed"));

  auto shared = crypto::x25519_shared(eph.secret, *peer_eph);
  if (!shared) co_return fail(shared.error());
  crypto::SecretKey32 session_key = session_kex::derive_session_key(*shared, session_id, eph.public_key, *peer_eph);

  ControlProbeTransport probe(control);
  if (auto proved = co_await run_probe(probe, session_id, session_key, *in.clock, random); !proved)
    co_return fail(proved.error());

  // The client is pinned to the fingerprint the peer's signature covered, so this must stay after
  // the verification.
  auto uploader = in.data_clients->lan_client(ack->tls_cert_fp, data_base_url(in.data_addr));
  HandshakeOutcome out;
  out.peer_tls_fp = ack->tls_cert_fp;
  // The id is computed from the certified key, not read from the ack: a 32-byte SHA-256 digest
  // gives 64 hex digits.
  out.peer_device_id = encoding::to_hex(crypto::sha256(body->did));
  // Moved only now, because the probe works over the same wire.
  out.control = std::move(control);
  out.uploader = std::move(uploader);
  out.session_id = session_id;
  out.eph_pub = eph.public_key;
  out.session_key = std::move(session_key);
  co_return out;
}

}  // namespace pn::sessions
