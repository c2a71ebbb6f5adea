/*
 * Answers a peer's session-hello and derives the key both sides will use. The trust lane decides
 * which account keys may vouch for the peer's certificate; once that and the ephemeral key are
 * verified, this side signs its own hello, computes the shared secret and sends an accepting ack.
 * A key is returned only if that ack was sent. A hello that fails verification is answered with a
 * refusal ack instead. The resulting key and both device keys then feed the seal that wraps the
 * control wire.
 */
#include "services/nearby/same_account/kex_responder.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/wire/key.hpp"

namespace pn::nearby::same_account_kex {

namespace {

// The accepted flag is false and every field but the session id is blank, so a refusal reveals
// nothing of this device's certificate or keys. The reject is present only when there is a reason
// to name.
ControlMessage refusal(const std::array<std::uint8_t, 16>& sid, std::optional<control::SessionReject> reject) {
  return ControlMessage(control::SessionAck{encoding::to_hex(sid), "", "", false, "", "", std::move(reject)});
}

// What every lane yields on success. pending is set only by the pending-chain lane, whose
// certificate is still unsettled.
struct Verified {
  CertBody body;
  crypto::PublicKey32 eph_pub{};
  std::optional<SignedCertBody> pending;
};

Result<Verified> verify(const control::SessionHello& hello, const TrustLane& lane, const crypto::PublicKey32& own_key) {
  const auto fields = session_kex::fields_of(hello);
  if (std::holds_alternative<SameAccountLane>(lane) || std::holds_alternative<FriendLane>(lane)) {
    // Both lanes check the hello in the same way and differ only in the key: the friend's account
    // key, or this account's own.
    const auto& key = std::holds_alternative<FriendLane>(lane) ? std::get<FriendLane>(lane).account_key : own_key;
    auto v = session_kex::verify_hello(fields, key);
    if (!v) return fail(v.error());
    return Verified{std::move(v->body), v->eph_pub, std::nullopt};
  }
  auto cert = cert_envelope::decode(hello.device_cert);
  if (!cert) return fail(cert.error());
  if (const auto* pending = std::get_if<PendingChainLane>(&lane)) {
    auto checked = session_kex::verify_peer_cert_for_lane(session_kex::AccountKeys{{}, pending->removed_device_ids},
                                                          own_key, *cert);
    if (!checked) return fail(checked.error());
    const auto* unsettled = std::get_if<session_kex::UnsettledPeerCert>(&*checked);
    // This lane is only for certificates our own key did not sign, so one that does verify is an
    // error here and not a better result.
    if (!unsettled) return fail(ErrorKind::CertInvalid, "a pending-chain hello's certificate verified under our own key");
    // The binding proves the device key the certificate names.
    auto eph = session_kex::verify_session_hello(fields, unsettled->unverified_body);
    if (!eph) return fail(eph.error());
    // The body is returned although its signature is unsettled; the certificate goes along so that
    // the caller can settle it later.
    return Verified{unsettled->unverified_body, *eph, unsettled->cert};
  }
  // Here the lane's account keys are supplied and the removed-device set is empty, the reverse of
  // the pending-chain call. An unsettled outcome is not enough: one of the keys must have signed.
  auto checked = session_kex::verify_peer_cert_for_lane(
      session_kex::AccountKeys{std::get<RotationHealLane>(lane).account_keys, {}}, own_key, *cert);
  if (!checked) return fail(checked.error());
  const auto* verified = std::get_if<session_kex::VerifiedPeerCert>(&*checked);
  if (!verified) return fail(ErrorKind::CertInvalid, "no key of the rotation-heal lane signed the peer's certificate");
  auto eph = session_kex::verify_session_hello(fields, verified->body());
  if (!eph) return fail(eph.error());
  return Verified{verified->body(), *eph, std::nullopt};
}

}  // namespace

// Everything but the friend lane counts as same-account, the pending-chain lane included.
control::TrustTier lane_tier(const TrustLane& lane) {
  return std::holds_alternative<FriendLane>(lane) ? control::TrustTier::Friend : control::TrustTier::SameAccount;
}

boost::asio::awaitable<void> send_refusal(ControlTransportHandle transport, std::array<std::uint8_t, 16> session_id) {
  auto op = send_boxed(std::move(transport), refusal(session_id, std::nullopt));
  (void)co_await std::move(op);
}

boost::asio::awaitable<void> send_refusal_with_reject(ControlTransportHandle transport,
                                                      std::array<std::uint8_t, 16> session_id,
                                                      control::SessionReject reject) {
  auto op = send_boxed(std::move(transport), refusal(session_id, std::move(reject)));
  (void)co_await std::move(op);
}

// For example, a hello naming Friend on the rotation-heal lane is rejected with SameAccount as our
// tier, while one naming SameAccount passes.
std::optional<control::SessionReject> check_named_tier(std::optional<control::TrustTier> named, const TrustLane& lane) {
  if (!named) return std::nullopt;
  const auto ours = lane_tier(lane);
  if (*named == ours) return std::nullopt;
  return control::SessionReject{"tier-mismatch", ours};
}

boost::asio::awaitable<Result<KexResult>> respond(ControlTransportHandle transport, LocalHelloIdentity me,
                                                  std::array<std::uint8_t, 16> session_id, control::SessionHello hello,
                                                  TrustLane lane) {
  // Verification comes before this side creates any key, so a bad hello costs one refusal and no
  // signing.
  auto peer = verify(hello, lane, me.account_key);
  if (!peer) {
    auto refuse = send_refusal(transport, session_id);
    co_await std::move(refuse);
    co_return fail(peer.error());
  }
  auto signed_hello = session_kex::sign_hello({me.tls_cert_fp, me.device_seed}, session_id);
  if (!signed_hello) co_return fail(signed_hello.error());
  auto shared = crypto::x25519_shared(signed_hello->eph.secret, peer->eph_pub);
  // Cleared before the result is checked, so the failure path drops the ephemeral secret as well.
  // The public half is still needed for the ack.
  signed_hello->eph.secret = crypto::SecretKey32{};
  if (!shared) {
    auto refuse = send_refusal(transport, session_id);
    co_await std::move(refuse);
    co_return fail(shared.error());
  }
  KexResult out;
  out.session_key = session_kex::derive_session_key(*shared, session_id, me.device_pub, peer->body.did);
  *shared = crypto::SecretKey32{};
  const ControlMessage ack(control::SessionAck{encoding::to_hex(session_id), me.cert_envelope,
                                               encoding::base64url_encode(signed_hello->eph.public_key), true,
                                               me.tls_cert_fp, encoding::base64url_encode(signed_hello->eph_sig),
                                               std::nullopt});
  // ack is a named local, so it stays alive while the send is suspended. If the send fails, the
  // derived key is dropped with out.
  auto send_ack = transport->send(ack);
  if (auto s = co_await std::move(send_ack); !s) co_return fail(s.error());
  out.peer_device_pub = peer->body.did;
  out.peer_eph_pub = peer->eph_pub;
  out.peer_name = peer->body.name;
  out.peer_device_type = peer->body.type;
  out.peer_tls_cert_fp = hello.tls_cert_fp;
  out.pending_cert = std::move(peer->pending);
  co_return out;
}

// Both ends call this with own and peer swapped, so the comparison gives them opposite directions.
// If our key starts with 0x02 and the peer's with 0x01, the peer's sorts first and we get 1, while
// the peer computes 0. The order is bytewise from the first byte, so both ends must compare the
// same raw keys.
std::shared_ptr<control_seal::SealedControlTransport> new_peer_seal(ControlTransportHandle raw,
                                                                    const crypto::SecretKey32& session_key,
                                                                    const crypto::PublicKey32& own_device_pub,
                                                                    const crypto::PublicKey32& peer_device_pub) {
  const std::uint8_t direction =
      std::lexicographical_compare(peer_device_pub.begin(), peer_device_pub.end(), own_device_pub.begin(),
                                   own_device_pub.end())
          ? 1
          : 0;
  auto state = std::make_shared<control_seal::SealState>(control_seal::derive_key(session_key, {}), direction,
                                                         control_seal::new_send_counter());
  return std::make_shared<control_seal::SealedControlTransport>(
      control_seal::hex_prefix_or_unknown(encoding::to_hex(peer_device_pub)), std::move(raw), std::move(state));
}

}  // namespace pn::nearby::same_account_kex
