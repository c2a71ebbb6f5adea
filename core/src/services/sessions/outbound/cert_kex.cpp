#include "services/sessions/outbound/cert_kex.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/crypto/concat.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/nearby_error.hpp"
#include "obs/log/log.hpp"

namespace pn::outbound {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

PnError kex_error(std::string text) {
  return PnError::from_nearby(NearbyError::of(NearbyError::Kind::SameAccountKex, std::move(text)));
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The refusal of a session-ack whose accept is false.
PnError refusal_error(const control::SessionAck& ack, const KexLane& lane) {
  const std::string_view reason = ack.reject ? std::string_view(ack.reject->reason) : std::string_view();
  if (reason == "tier-mismatch") {
    const std::string ours = is_friend_lane(lane) ? "friend" : "same-account";
    std::string theirs = "a lane it did not disclose";
    if (ack.reject->tier) theirs = std::string(control::tier_name(*ack.reject->tier));
    return PnError::from_nearby(NearbyError::of(NearbyError::Kind::TrustLaneMismatch, ours, theirs));
  }
  if (reason == "kex-lane-unsupported") return PnError::from_nearby(NearbyError::of(NearbyError::Kind::NoCertKexResponder));
  if (reason == "too-many-sessions") return PnError::protocol("the receiver refused the session (too-many-sessions)");
  // A friend's device refuses a hello its pinned key does not verify: the
  // friendship ended on its side.
  if (is_friend_lane(lane))
    return PnError::transport(
        "the friend's device refused the session: it no longer takes this account as a friend (removed, or this "
        "account was blocked)");
  return kex_error("peer rejected same-account session (different account / cert invalid)");
}

struct CheckedCert {
  CertBody body;
  std::optional<SignedCertBody> pending;
};

// The certificate the lane vouches for. An unsettled one (no key of a key
// list signed it) is handed back as pending, for the caller to settle
// against the rotation records it receives before trusting the account.
Result<CheckedCert> check_peer_cert(const control::SessionAck& ack, const KexLane& lane, const KexIdentity& identity) {
  auto cert = cert_envelope::decode(ack.device_cert);
  if (!cert) return fail(cert.error());
  auto checked = session_kex::verify_peer_cert_for_lane(lane, identity.account_key, *cert);
  if (!checked) return fail(checked.error());
  if (auto* verified = std::get_if<session_kex::VerifiedPeerCert>(&*checked)) return CheckedCert{verified->body(), {}};
  auto& unsettled = std::get<session_kex::UnsettledPeerCert>(*checked);
  return CheckedCert{std::move(unsettled.unverified_body), std::move(unsettled.cert)};
}

Result<CertKexOutcome> verify_ack(const control::SessionAck& ack, const KexLane& lane, const KexIdentity& identity,
                                  std::span<const std::uint8_t, 16> session_id, const crypto::X25519KeyPair& eph) {
  if (!ack.accept) return fail(refusal_error(ack, lane));
  auto checked = check_peer_cert(ack, lane, identity);
  if (!checked) return fail(checked.error());
  const CertBody* body = &checked->body;
  const auto peer_eph = crypto::b64url_decode_32(ack.eph_pub);
  if (!peer_eph) return fail(kex_error("bad ack eph_pub"));
  const auto peer_fp = encoding::from_hex_array<32>(ack.tls_cert_fp);
  if (!peer_fp) return fail(kex_error("bad ack tlsCertFp"));
  const crypto::Bytes binding = session_kex::bind_transcript(session_id, *peer_eph, *peer_fp);
  const crypto::PublicKey32 peer_device = body->did;
  if (!crypto::ed25519_point_decompresses(peer_device)) return fail(kex_error("ack did invalid"));
  const auto sig = crypto::b64url_decode_64(ack.eph_sig);
  if (!sig) return fail(kex_error("bad ack eph_sig"));
  if (!crypto::ed25519_verify(peer_device, binding, *sig)) return fail(kex_error("ack eph_sig verification failed"));
  auto shared = crypto::x25519_shared(eph.secret, *peer_eph);
  if (!shared) return fail(shared.error());
  CertKexOutcome out;
  out.peer_device_id = encoding::to_hex(crypto::sha256(peer_device));
  out.peer_name = body->name;
  out.peer_device_type = body->type;
  out.peer_device_pub = peer_device;
  out.peer_tls_cert_fp = ack.tls_cert_fp;
  out.session_key = cert_kex_session_key(*shared, session_id, identity.device_pub, peer_device);
  out.pending_cert = std::move(checked->pending);
  return out;  // `shared` zeroes itself here
}

// One receive within the limit: the message, the wire's failure, or nothing
// when the limit passed.
boost::asio::awaitable<Result<std::optional<ControlMessage>>> recv_within(ControlTransportHandle t, Clock& clock) {
  auto recv = recv_boxed(t);
  auto timer = clock.sleep_for(kKexRecvLimit);
  auto race = std::move(recv) || std::move(timer);
  std::variant<Result<ControlMessage>, bool> first = co_await std::move(race);
  if (first.index() == 1) {
    if (!std::get<1>(first)) co_return fail(PnError::cancelled());
    co_return std::optional<ControlMessage>{};
  }
  auto& got = std::get<0>(first);
  if (!got) co_return fail(std::move(got.error()));
  co_return std::optional<ControlMessage>(std::move(*got));
}

}  // namespace

crypto::SecretKey32 cert_kex_session_key(std::span<const std::uint8_t, 32> shared,
                                         std::span<const std::uint8_t, 16> session_id,
                                         const crypto::PublicKey32& own_device_pub,
                                         const crypto::PublicKey32& peer_device_pub) {
  // The existing helper hashes whatever two keys it is given; this exchange
  // gives it the two device keys (the responder does the same).
  return session_kex::derive_session_key(shared, session_id, own_device_pub, peer_device_pub);
}

control::SessionHello cert_hello(const KexIdentity& identity, const session_kex::SignedHello& signed_hello,
                                 std::span<const std::uint8_t, 16> session_id, const KexLane& lane) {
  control::SessionHello hello;
  hello.session_id = encoding::to_hex(session_id);
  hello.device_cert = cert_envelope::encode(identity.cert);
  hello.eph_pub = encoding::base64url_encode(signed_hello.eph.public_key);
  hello.tls_cert_fp = identity.tls_cert_fp_hex;
  hello.eph_sig = encoding::base64url_encode(signed_hello.eph_sig);
  hello.kex = true;
  hello.tier = is_friend_lane(lane) ? control::TrustTier::Friend : control::TrustTier::SameAccount;
  return hello;
}

boost::asio::awaitable<Result<CertKexOutcome>> initiate(ControlTransportHandle transport, const KexIdentity& identity,
                                                        std::array<std::uint8_t, 16> session_id, KexLane lane,
                                                        Clock& clock) {
  auto signed_hello = session_kex::sign_hello({identity.tls_cert_fp_hex, identity.device_seed}, session_id);
  if (!signed_hello) co_return fail(signed_hello.error());
  const ControlMessage hello(cert_hello(identity, *signed_hello, session_id, lane));
  const std::string ours = encoding::to_hex(session_id);
  const int allowed = transport->is_lan() ? kKexAttemptsLan : kKexAttemptsOther;

  int made = 0;
  int sealed_skipped = 0;
  int foreign_skipped = 0;
  bool advert_consumed = false;
  std::optional<control::SessionAck> accepted;
  while (!accepted && made < allowed) {
    ++made;
    if (auto sent = co_await transport->send(hello); !sent) co_return fail(sent.error());
    // Skipped lines re-arm the limit; a silent one moves on to the next send.
    while (true) {
      auto got = co_await recv_within(transport, clock);
      if (!got) {
        if (got.error().kind() != ErrorKind::Cancelled)
          log::warn(kKexTarget, {{"err", got.error().display()}},
                    "kex initiator: the anchor wire failed while awaiting the session-ack");
        co_return fail(got.error());
      }
      if (!*got) break;
      ControlMessage& msg = **got;
      if (const auto* ack = msg.get_if<control::SessionAck>()) {
        if (equal_ignoring_case(ack->session_id, ours)) {
          accepted = *ack;
          break;
        }
        if (++foreign_skipped >= kKexSkipLimit)
          co_return fail(kex_error(fmt::format(
              "peer kept answering with a session-ack for another session id (last {}, ours {})", ack->session_id, ours)));
        log::debug(kKexTarget, "kex initiator: skipped a session-ack minted for another session id");
        continue;
      }
      if (msg.kind() == control::ControlKind::Sealed) {
        if (++sealed_skipped >= kKexSkipLimit)
          co_return fail(kex_error(fmt::format(
              "peer wire is still serving a previous session ({} sealed frames, no session-ack)", sealed_skipped)));
        log::debug(kKexTarget, "kex initiator: skipped a sealed frame from the peer's previous session");
        continue;
      }
      if (msg.kind() == control::ControlKind::SealSalt && !advert_consumed) {
        advert_consumed = true;
        log::debug(kKexTarget, "kex initiator: consumed the LAN anchor's leading seal-salt advert reply");
        continue;
      }
      co_return fail(kex_error(fmt::format("expected session-ack, got {}", msg.kind_name())));
    }
  }
  if (!accepted) co_return fail(kex_error("no session-ack after hello retransmits (peer never subscribed)"));
  co_return verify_ack(*accepted, lane, identity, session_id, signed_hello->eph);
}

}  // namespace pn::outbound
