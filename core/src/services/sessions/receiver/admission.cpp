/*
 * Reads the first message of a new control connection under a time limit and hands the connection
 * to the service for that kind of message. A session hello takes the longest route: a certificate
 * goes to the armed key-exchange owner or is verified here, while a hello with none goes to the
 * certless service. The route here runs in a fixed order: verify the certificate, check for
 * replay, check revocation or friend access, agree a key, send the ack, then serve. Maps, caches
 * and registrations on the shared receiver state are keyed by session id, so a step moved earlier
 * would let an unproved hello change them.
 */
#include "services/sessions/receiver/admission.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/crypto/kex.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/nearby/recv/webrtc_migration.hpp"
#include "services/sessions/receiver/receive_sink.hpp"
#include "services/sessions/receiver/session_errors.hpp"
#include "services/sessions/timeouts.hpp"

namespace pn::sessions::admission {

namespace {

// Goes into the HKDF info of derive_nearby_transfer_key, so a change of even one character gives
// different keys and cuts off peers that derive with the old text.
constexpr std::string_view kNearbyTransferLabel = "pellun/nearby-transfer/v1";
using K = SessionError::Kind;

// The outcome of the send is dropped on purpose: callers go on to return the error that caused the
// refusal, and a peer that has already gone must not replace it. The arguments are taken by value
// so that the coroutine owns them while it is suspended.
asio::awaitable<void> send_refusal(ControlTransportHandle t, std::string sid, std::optional<std::string> reason) {
  auto op = send_boxed(std::move(t), refusal_ack(std::move(sid), std::move(reason)));
  (void)co_await std::move(op);
}

// What a verified hello proved. An unset friend_signer means the certificate verified for this
// account; a set one names the friend's account whose key verified it, and admit_cert_hello picks
// its access check by that.
struct VerifiedPeer {
  CertBody body;
  crypto::PublicKey32 eph_pub{};
  std::optional<FriendSigner> friend_signer;
};

// Tries this account first, through the transition window if one is open, and a friend's account
// key second.
Result<VerifiedPeer> verify_cert_hello(const AdmissionInput& in, const control::SessionHello& hello) {
  const AcceptContext& ctx = *in.context;
  std::optional<TransitionWindow> window;
  {
    // An expired window is cleared here, on the first hello that finds it, using the monotonic
    // clock. The rest works on a copy, so the lock is not held during signature checks.
    auto w = in.receiver->transition.lock();
    if (*w && in.receiver->clock->monotonic_ms() >= (*w)->expiry_ms) w->reset();
    window = *w;
  }
  const auto fields = session_kex::fields_of(hello);
  Result<VerifiedPeer> own = fail(ErrorKind::Internal);
  if (window) {
    auto body = verify_hello_in_transition(hello, ctx.account_key, *window, in.receiver->clock->monotonic_ms());
    if (body) {
      // The transition check returns just the certificate body, so the ephemeral key it verified
      // is decoded again from the hello.
      auto eph = encoding::base64url_decode(hello.eph_pub);
      VerifiedPeer p{std::move(*body), {}, std::nullopt};
      if (eph && eph->size() == 32) std::copy(eph->begin(), eph->end(), p.eph_pub.begin());
      own = std::move(p);
    } else {
      own = fail(body.error());
    }
  } else {
    auto v = session_kex::verify_hello(fields, ctx.account_key);
    if (v)
      own = VerifiedPeer{std::move(v->body), v->eph_pub, std::nullopt};
    else
      own = fail(v.error());
  }
  if (own) return own;
  if (ctx.friend_resolver) {
    if (auto signer = ctx.friend_resolver->signer_of(hello)) {
      if (auto v = session_kex::verify_hello(fields, signer->account_key))
        return VerifiedPeer{std::move(v->body), v->eph_pub, std::move(*signer)};
    }
  }
  // When no friend's key fits either, the caller gets the error of the own-account check, not that
  // of the friend attempt.
  return own;
}

// The own-device session: keys registered before anything may be uploaded,
// then the control loop until the session ends.
asio::awaitable<Status> serve_own_session(AdmissionInput in, std::array<std::uint8_t, 16> sid, std::string peer_id,
                                          CertBody peer, crypto::PublicKey32 peer_eph, crypto::SecretKey32 key,
                                          std::string peer_fp) {
  auto& rx = *in.receiver;
  const std::string sid_hex = encoding::to_hex(sid);
  if (rx.data_path) {
    // The accepting ack is already out at this point, so a peer refused here sees a second ack,
    // with the reason, after the first.
    if (auto keyed = rx.data_path->register_session_key(sid, key); !keyed) {
      auto refuse = send_refusal(in.transport, sid_hex, std::string("too-many-sessions"));
      co_await std::move(refuse);
      co_return fail(keyed.error());
    }
    const auto at = in.transport->peer_addr();
    rx.data_path->register_peer_identity(
        sid, PeerIdentity{peer_eph, peer_fp, peer_id, at ? at->address().to_string() : std::string()});
  }
  auto record = std::make_shared<ReceiveSessionRecord>();
  record->download_dir = session_download_dir(rx);
  record->peer_device_id = peer_id;
  record->listener = rx.session_listener;
  record->handler = rx.file_host;
  record->session_id = sid;
  // A retry under the same id replaces the record of the earlier run in this map.
  rx.sessions.lock()->insert_or_assign(sid_hex, record);

  // Stays null when the receiver keeps no history; the sink and the control loop are both handed
  // that null.
  std::shared_ptr<ReceiveHistory> history;
  if (rx.history)
    history = open_receive_history(*rx.history, sid, peer_id, encoding::to_hex(crypto::sha256(in.context->account_key)),
                                               peer.name.empty() ? std::nullopt : std::optional<std::string>(peer.name),
                                               PathClass::LanDirect);
  std::optional<SinkRow> row;
  if (rx.table) {
    sm::PeerTransferTable::Key k{peer_id, sm::TransferRole::Receiver, sid_hex};
    rx.table->apply(k, sm::PeerTransferTable::State::Active, sid_hex, sm::peer_transfer_cause::kSet);
    row = SinkRow{rx.table, k};
  }
  auto sink = std::make_shared<ReceiveSink>(std::move(row), record, history, rx.interceptor, rx.clock);
  if (rx.data_path) rx.data_path->register_sink(sid, sink);

  control_loop::ReceiveControlContext c;
  c.transport = in.transport;
  c.sink = rx.data_path;
  c.session = record;
  c.session_key = key;
  c.peer_device_id = peer_id;
  c.pair_state = rx.pair_state;
  c.history = history;
  c.migration = ::pn::nearby::recv::migration_for(rx, in.transport, sid);
  c.guidance = rx.guidance;
  // The callback holds its own copies of the function and the peer id, so it does not refer back
  // to the receiver state or to this frame.
  if (rx.end_quick_share) c.end_quick_share = [end = rx.end_quick_share, peer_id] { end(peer_id); };
  c.clock = rx.clock;
  auto loop = control_loop::run_receive_control(std::move(c));
  auto result = co_await std::move(loop);
  // Runs after a failed loop as well as a good one, before the error is passed on. A retry may
  // have put its own record under this id by now, so the call also names the record this run made.
  session_types::end_session(rx, sid, result.has_value(), record.get());
  if (!result) co_return fail(result.error());
  co_return Status{};
}

asio::awaitable<Status> admit_cert_hello(AdmissionInput in, control::SessionHello hello) {
  const AcceptContext& ctx = *in.context;
  // The id must be exactly 32 hex digits for 16 bytes. From here on the text form is rebuilt from
  // those bytes, so replies and map keys share one spelling whatever the hello used.
  auto sid = encoding::from_hex_array<16>(hello.session_id);
  if (!sid || hello.session_id.size() != 32) co_return fail(session_err(K::BadSessionId));
  const std::string sid_hex = encoding::to_hex(*sid);

  auto peer = verify_cert_hello(in, hello);
  if (!peer) {
    auto refuse = send_refusal(in.transport, sid_hex, std::nullopt);
    co_await std::move(refuse);
    co_return fail(peer.error());
  }
  // A retry of an unfinished session comes under its id with a hello of its
  // own; the very hello admitted before is a replay.
  if (in.receiver->completed->seen_recently(*sid) ||
      in.receiver->hello_replay->remember_hello(*sid, ReplayCache::hello_key(hello.eph_pub)) == HelloAdmit::Replay)
    co_return fail(session_err(K::HelloReplay));
  // The device is named by the hash of the key in its verified certificate, not by any name the
  // hello gives. The revoked set is looked up by this same hex form.
  const std::string peer_id = encoding::to_hex(crypto::sha256(peer->body.did));
  // Revocation applies to this account's own devices and the friend access list to friends. With
  // no resolver at hand a friend is denied. Both refusals go out without a reason.
  if (!peer->friend_signer) {
    const bool revoked = ctx.revoked && ctx.revoked->lock()->contains(peer_id);
    if (revoked) {
      log::warn(log_targets::svc_sessions, {{"device", peer_id.substr(0, 16)}},
                "refusing a REVOKED same-account device (Spec 2 §5)");
      auto refuse = send_refusal(in.transport, sid_hex, std::nullopt);
      co_await std::move(refuse);
      co_return fail(session_err(K::DeviceRevoked));
    }
    if (ctx.device_seen) ctx.device_seen(peer_id);
  } else if (!ctx.friend_resolver || !ctx.friend_resolver->device_allowed(peer->friend_signer->account_id)) {
    auto refuse = send_refusal(in.transport, sid_hex, std::nullopt);
    co_await std::move(refuse);
    co_return fail(session_err(K::FriendAclDenied));
  }

  // Key agreement; the key binds both device public keys.
  auto fp = encoding::from_hex_array<32>(ctx.tls_fingerprint);
  // Makes the receiver's half of the exchange: an ephemeral key pair and a signature over it for
  // this session id.
  auto signed_hello = session_kex::sign_hello({ctx.tls_fingerprint, ctx.device_signing_key}, *sid);
  if (!fp || !signed_hello) co_return fail(session_err(K::TlsCertFp, "receiver"));
  auto shared = crypto::x25519_shared(signed_hello->eph.secret, peer->eph_pub);
  if (!shared) {
    auto refuse = send_refusal(in.transport, sid_hex, std::nullopt);
    co_await std::move(refuse);
    co_return fail(shared.error());
  }
  // The peer's part is the did from the verified certificate, so the key is tied to the device
  // that was checked above.
  crypto::SecretKey32 key = session_kex::derive_session_key(*shared, *sid, ctx.device_pub, peer->body.did);

  const ControlMessage ack(control::SessionAck{sid_hex, ctx.cert_envelope,
                                               encoding::base64url_encode(signed_hello->eph.public_key), true,
                                               ctx.tls_fingerprint, encoding::base64url_encode(signed_hello->eph_sig),
                                               std::nullopt});
  // The secret is overwritten once the shared value exists and the ack has its public half, and
  // before the send can suspend, so it does not sit in the coroutine frame for the whole session.
  signed_hello->eph.secret = crypto::SecretKey32{};
  auto send_ack = in.transport->send(ack);
  if (auto s = co_await std::move(send_ack); !s) co_return fail(s.error());

  // A friend's session ends here with success: the ack is sent, but no key, record or sink is
  // registered for it.
  if (peer->friend_signer) {
    log::debug(log_targets::svc_sessions, {{"session", sid_hex.substr(0, 12)}},
               "admitted a FRIEND cert hello (control-plane only — no data plane armed)");
    co_return Status{};
  }
  auto serve = serve_own_session(std::move(in), *sid, peer_id, std::move(peer->body), peer->eph_pub, std::move(key),
                                 hello.tls_cert_fp);
  co_return co_await std::move(serve);
}

// Chooses who answers a hello. An armed owner takes one that has both kex and a readable
// certificate. Without an owner, such a hello is refused if it names a tier and otherwise
// continues below, as does one whose certificate cannot be decoded.
asio::awaitable<Status> admit_hello(AdmissionInput in, control::SessionHello hello) {
  const AcceptContext& ctx = *in.context;
  // Key-exchange routing.
  if (hello.kex && !hello.device_cert.empty()) {
    std::shared_ptr<CertKexEntry> owner;
    if (ctx.nearby && ctx.nearby->session_owner) owner = ctx.nearby->session_owner();
    if (owner) {
      // The certificate is decoded here but not verified; the device id taken from it is a claim,
      // and the owner receives the whole hello along with it.
      auto cert = cert_envelope::decode(hello.device_cert);
      auto body = cert ? CertBody::from_cbor(cert->body) : Result<CertBody>(fail(ErrorKind::CertInvalid));
      if (body) {
        const std::string device = encoding::to_hex(crypto::sha256(body->did));
        log::debug(log_targets::svc_sessions,
                   {{"session", hello.session_id.substr(0, 12)}, {"device", device.substr(0, 16)}},
                   "routing a cert-KEX session-hello to the same-account receive driver (LAN rung)");
        auto serve = owner->serve_cert_kex_hello(in.transport, device, hello, ControlWireKind::Lan);
        co_return co_await std::move(serve);
      }
    } else if (hello.tier) {
      log::warn(log_targets::svc_sessions, {{"session", hello.session_id.substr(0, 12)}},
                "refusing a cert-KEX hello: no cert-KEX responder is armed on this receiver (sweep F3)");
      auto refuse = send_refusal(in.transport, hello.session_id, std::string("kex-lane-unsupported"));
      co_await std::move(refuse);
      co_return fail(session_err(K::NoCertKexResponder));
    }
  }
  // Replay check. The id is recorded only once its hello verified, so a
  // stranger's hellos neither burn a genuine id nor push genuine ones out.
  if (auto sid = encoding::from_hex_array<16>(hello.session_id); sid && hello.session_id.size() == 32) {
    // This check just looks; admit_cert_hello does the recording. A malformed id skips it and is
    // turned down later on the certificate route as a bad session id. A replay ends the connection
    // without a refusal ack.
    if (in.receiver->completed->seen_recently(*sid) ||
        in.receiver->hello_replay->seen_hello(*sid, ReplayCache::hello_key(hello.eph_pub)))
      co_return fail(session_err(K::HelloReplay));
  }
  if (hello.device_cert.empty()) {
    if (!ctx.nearby || !ctx.nearby->certless)
      co_return fail(session_err(K::Protocol, "certless session-hello but receiver is not Nearby-enabled"));
    CertlessHelloInput certless{std::move(hello), in.peer_salt, in.peer_salt_mac, in.transport, in.context};
    auto serve = ctx.nearby->certless->serve(std::move(certless));
    co_return co_await std::move(serve);
  }
  auto cert = admit_cert_hello(std::move(in), std::move(hello));
  co_return co_await std::move(cert);
}

}  // namespace

// A refusal is a session ack with its accept flag false and its certificate and key fields empty.
// Without a reason the peer cannot tell a failed certificate from a revoked device or a denied
// friend.
ControlMessage refusal_ack(std::string session_id, std::optional<std::string> reason) {
  control::SessionAck ack{std::move(session_id), "", "", false, "", "", std::nullopt};
  if (reason) ack.reject = control::SessionReject{std::move(*reason), std::nullopt};
  return ControlMessage(std::move(ack));
}

// HKDF with the session id as salt and the secret as key material, so one secret gives a different
// key for each session. The info is the 25 label bytes followed by the 32 context bytes, 57 in
// all; both ends must join them in this order.
crypto::SecretKey32 derive_nearby_transfer_key(std::span<const std::uint8_t, 32> secret,
                                               std::span<const std::uint8_t, 16> session_id,
                                               std::span<const std::uint8_t, 32> context) {
  crypto::SecretKey32 prk = crypto::kdf::hkdf_extract(session_id, secret);
  crypto::Bytes info(kNearbyTransferLabel.begin(), kNearbyTransferLabel.end());
  info.insert(info.end(), context.begin(), context.end());
  crypto::SecretKey32 out = crypto::kdf::hkdf_expand32(prk, info);
  prk = crypto::SecretKey32{};
  return out;
}

// Accepts a certificate under the current account key or, while the window is open, under the old
// one if its device was kept.
Result<CertBody> verify_hello_in_transition(const control::SessionHello& hello, const crypto::PublicKey32& account_key,
                                            const TransitionWindow& window, std::int64_t now_ms) {
  auto cert = cert_envelope::decode(hello.device_cert);
  if (!cert) return fail(cert.error());
  auto body = identity::cert::verify_device_cert(cert->body, cert->sig, account_key);
  if (!body) {
    // The expiry moment itself is already outside the window: with expiry_ms 5000, a hello at 4999
    // may still use the old key, and one at 5000 gets the current key's error.
    if (now_ms >= window.expiry_ms) return fail(body.error());
    auto old = identity::cert::verify_device_cert(cert->body, cert->sig, window.old_account_key);
    if (!old) return fail(old.error());
    // Tested before the kept list, so a removed device is rejected even if its key also appears
    // there.
    if (old->did == window.removed_device_key)
      return fail(ErrorKind::CertInvalid, "removed device cert rejected (transition window)");
    if (std::find(window.kept_device_keys.begin(), window.kept_device_keys.end(), old->did) ==
        window.kept_device_keys.end())
      return fail(ErrorKind::CertInvalid, "old-key cert device not in kept roster (transition window)");
    body = std::move(old);
  }
  // Needed on both routes: a certificate can be shown by anyone who has seen it, so the hello's
  // own fields must also verify against the device it names.
  auto eph = session_kex::verify_session_hello(session_kex::fields_of(hello), *body);
  if (!eph) return fail(eph.error());
  return body;
}

boost::asio::awaitable<Status> admit_session(AdmissionInput in) {
  // Builds the receive without starting it; the timeout wrapper below runs it, so a peer that
  // connects and stays silent cannot hold the connection forever.
  auto recv = recv_boxed(in.transport);
  auto timed = recv_control_with_timeout(*in.receiver->clock, std::move(recv),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(kFirstMessageLimit));
  auto first = co_await std::move(timed);
  if (!first) co_return fail(first.error());
  const AcceptContext& ctx = *in.context;
  if (auto* sync = first->get_if<control::RosterSync>()) {
    if (!ctx.roster_sync) co_return fail(session_err(K::RosterSyncUnsupported));
    // A first message has proved nothing: the roster is neither read nor
    // changed for a connection that is not sealed under a verified key.
    if (!in.transport->is_sealed())
      co_return fail(ErrorKind::Protocol, "roster-sync on an unauthenticated connection — refusing");
    auto serve = ctx.roster_sync->serve(std::move(*sync), in.transport);
    co_return co_await std::move(serve);
  }
  if (first->get_if<control::ClipboardHello>()) {
    if (!ctx.clipboard) co_return fail(session_err(K::ClipboardUnsupported));
    auto serve = ctx.clipboard->serve_connection(in.transport);
    co_return co_await std::move(serve);
  }
  if (auto* hello = first->get_if<control::SessionHello>()) {
    auto admit = admit_hello(std::move(in), std::move(*hello));
    co_return co_await std::move(admit);
  }
  // The salt and its MAC were read from the connection before this message, so they are passed
  // along here or the owner would not have them.
  if (auto* candidates = first->get_if<control::Candidates>()) {
    std::shared_ptr<CertKexEntry> owner;
    if (ctx.nearby && ctx.nearby->session_owner) owner = ctx.nearby->session_owner();
    if (!owner) co_return fail(session_err(K::Protocol, "candidates but receiver is not Nearby-enabled"));
    auto serve = owner->serve_candidates(in.transport, std::move(*candidates), in.peer_salt, in.peer_salt_mac);
    co_return co_await std::move(serve);
  }
  // A pair-state notice on a connection of its own: no one is known on it
  // yet, so the handler attributes it by the proof it carries.
  if (auto* frame = first->get_if<control::PairStateFrame>()) {
    if (!in.receiver->pair_state) co_return fail(ErrorKind::Protocol, "pair-state on a receiver that takes none");
    auto handle = in.receiver->pair_state->handle(std::move(*frame), "", "", false, in.transport);
    co_await std::move(handle);
    co_return Status{};
  }
  // Any other kind of first message ends the connection with an error and no reply.
  co_return fail(ErrorKind::Protocol, "expected session-hello");
}

}  // namespace pn::sessions::admission
