/*
 * Runs the receiving side of a certificate key exchange as one coroutine, run_recv_driver, from a
 * decoded hello to the result of the receive engine. Admission comes first: session id, replay,
 * trust lane, device standing and named tier are settled before kex::respond does the exchange. A
 * heal lane then branches off into rotation_heal, which reads one message and hands it to the
 * host. Other lanes get a mirror and a session key registered with the shared receiver, run the
 * engine over a seal on that mirror, and have the mirror removed again when the engine ends.
 */
#include "services/nearby/same_account/recv_driver.hpp"

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/control/engine/mirror.hpp"
#include "services/sessions/receiver/receiver_state.hpp"
#include "services/sessions/timeouts.hpp"

namespace pn::nearby::same_account {

namespace {

namespace asio = boost::asio;
namespace kex = same_account_kex;

// Seals the raw wire with the fresh session key and waits for a single message, which must be a
// SeedEpoch. The arguments taken by reference must outlive the coroutine; run_recv_driver ensures
// this by awaiting it while its own frame holds them.
asio::awaitable<Status> rotation_heal(SameAccountHost& host, ControlTransportHandle raw, const kex::KexResult& keys,
                                      const crypto::PublicKey32& own_pub, Clock& clock) {
  // The peer is named by the hash of the device key the exchange yielded, 32 bytes written as 64
  // hex digits, and not by the device text that came with the request.
  const std::string peer_id = encoding::to_hex(crypto::sha256(keys.peer_device_pub));
  ControlTransportHandle sealed = kex::new_peer_seal(std::move(raw), keys.session_key, own_pub, keys.peer_device_pub);
  auto recv = sessions::recv_control_with_timeout(clock, recv_boxed(sealed), std::chrono::milliseconds(kSeedEpochWait));
  auto got = co_await std::move(recv);
  if (!got) {
    // A timeout is told from other failures by its message text alone. The new text spells out 10s
    // by hand, so it has to change together with kSeedEpochWait.
    if (got.error().message() == sessions::kRecvTimedOut)
      co_return fail(PnError::protocol("rotation-heal lane opened by " + peer_id + " sent no seed-epoch in 10s"));
    co_return fail(got.error());
  }
  if (auto* seed = got->get_if<control::SeedEpoch>()) {
    // The host gets the same sealed channel the message arrived on, along with the pending
    // certificate from the exchange, if there is one.
    auto heal = host.seed_epoch(sealed, peer_id, std::move(*seed), keys.pending_cert);
    co_return co_await std::move(heal);
  }
  co_return fail(PnError::protocol("a session admitted under a stale account key may only run the seed-epoch heal, got " +
                                   std::string(got->kind_name())));
}

}  // namespace

// The request is taken by value and so lives in the coroutine frame across each suspension, while
// host is a reference that must outlive the whole session. The order of the checks matters: a
// refusal can be sent only once the session id is decoded, and nothing is registered with the
// receiver until the exchange has succeeded.
asio::awaitable<Status> run_recv_driver(SameAccountHost& host, SameAccountReceive in) {
  auto me = host.identity();
  if (!me) co_return fail(me.error());
  // 16 bytes are exactly 32 hex digits. A bad id ends the driver without an answer, because a
  // refusal has to carry the decoded id.
  auto sid = encoding::from_hex_array<16>(in.hello.session_id);
  if (!sid || in.hello.session_id.size() != 32) co_return fail(PnError::protocol("bad session id in same-account hello"));
  auto rx = host.running_context();
  if (!rx) {
    co_await kex::send_refusal(in.transport, *sid);
    co_return fail(rx.error());
  }
  // This refers through rx, which stays in the frame and is copied, not moved, into the engine
  // input below, since receiver is still used after the engine ends.
  sessions::NearbyReceiver& receiver = *rx->receiver;
  // A session that completed is over; one that did not is retried under its
  // id with a fresh hello, never with one already admitted.
  const auto hello_key = sessions::ReplayCache::hello_key(in.hello.eph_pub);
  // Either cache may be absent, and its check is then skipped. This is only the early look: a
  // second copy of the hello can pass here while the first is suspended in kex::respond, so
  // remember_hello decides again after the exchange. A replay gets no refusal on the wire.
  if ((receiver.completed && receiver.completed->seen_recently(*sid)) ||
      (receiver.hello_replay && receiver.hello_replay->seen_hello(*sid, hello_key)))
    co_return fail(PnError::protocol("replayed same-account session-hello"));
  auto lane = host.resolve_lane(in.hello, in.device);
  if (!lane) {
    co_await kex::send_refusal(in.transport, *sid);
    co_return fail(PnError::protocol("incoming session from a non-friend account (not same-account, not pinned)"));
  }
  // Points into lane, so lane must not be moved or reassigned while this is in use. Null means one
  // of the other lanes, the heal lanes included, and later code uses it as the friend test.
  const auto* friend_lane = std::get_if<kex::FriendLane>(&*lane);
  if (friend_lane) {
    // A friend's device is judged by that friend's device list, a device on any other lane by the
    // revocation check below. Each lane passes exactly one of the two, and a revoked device cannot
    // get in through a heal lane either.
    if (!host.friend_device_allowed(friend_lane->account_id, in.device)) {
      co_await kex::send_refusal(in.transport, *sid);
      co_return fail(PnError::protocol("friend session targets a device not in this friend's device ACL"));
    }
  } else if (host.revoked(in.device)) {
    // Only the first 16 characters of the device id are logged; substr from 0 copes with a shorter
    // text.
    log::warn(log_targets::svc_nearby, {{"device", in.device.substr(0, 16)}},
              "refusing a REVOKED same-account device on the KEX recv lane (Spec 2 §5)");
    co_await kex::send_refusal(in.transport, *sid);
    co_return fail(PnError::protocol("device revoked on this account"));
  }
  // Both variants lead to rotation_heal after the exchange, and both get the plain refusal if the
  // named tier does not match.
  const bool heal = std::holds_alternative<kex::RotationHealLane>(*lane) ||
                    std::holds_alternative<kex::PendingChainLane>(*lane);
  if (auto reject = kex::check_named_tier(in.hello.tier, *lane)) {
    const std::string ours(control::tier_name(kex::lane_tier(*lane)));
    // The tier is optional in the hello, and an absent one is reported as "none".
    const std::string named = in.hello.tier ? std::string(control::tier_name(*in.hello.tier)) : std::string("none");
    log::warn(log_targets::svc_nearby, {{"device", in.device.substr(0, 16)}, {"named", named}, {"ours", ours}},
              "refusing a cert hello whose named trust lane diverges from our resolution");
    // A heal lane is refused without the reject detail that the other lanes receive.
    if (heal)
      co_await kex::send_refusal(in.transport, *sid);
    else
      co_await kex::send_refusal_with_reject(in.transport, *sid, *reject);
    co_return fail(PnError::protocol("trust-lane mismatch: we opened the " + named + " lane, the receiver serves " + ours));
  }

  // Copied out first, because the identity is moved into kex::respond on the next line and the key
  // is needed later for the seal and the local device id.
  const crypto::PublicKey32 own_pub = me->device_pub;
  auto kex_op = kex::respond(in.transport, std::move(*me), *sid, in.hello, *lane);
  auto keys = co_await std::move(kex_op);
  if (!keys) co_return fail(keys.error());
  // Recorded once the exchange proved the peer: a stranger's hello burns no id.
  if (receiver.hello_replay && receiver.hello_replay->remember_hello(*sid, hello_key) == sessions::HelloAdmit::Replay)
    co_return fail(PnError::protocol("replayed same-account session-hello"));
  // Branches off before any mirror, session key or engine exists, so a heal session has no path to
  // receiving files.
  if (heal) {
    auto op = rotation_heal(host, in.transport, *keys, own_pub, *receiver.clock);
    co_return co_await std::move(op);
  }

  const std::string sid_hex = encoding::to_hex(*sid);
  const std::string peer_id = encoding::to_hex(crypto::sha256(keys->peer_device_pub));
  // An empty account marks the device as not being a friend's.
  host.note_device_account(peer_id, friend_lane ? std::optional<std::string>(friend_lane->account_id) : std::nullopt);
  sessions::recv_engine::ReceiveEngineInput e;
  e.receiver = *rx;
  e.session_template = IncomingNearbySession{sid_hex,
                                             peer_id,
                                             keys->peer_name,
                                             keys->peer_device_type,
                                             keys->peer_tls_cert_fp,
                                             friend_lane ? std::optional<std::string>(friend_lane->account_id) : std::nullopt,
                                             friend_lane ? std::optional<std::string>(friend_lane->handle) : std::nullopt};
  // The session's mirror: a wire the sender probes joins it, and the one
  // seal over it opens a line whichever wire brings it.
  const ControlWireKind kind = in.transport->is_ble()   ? ControlWireKind::Ble
                               : in.transport->is_lan() ? ControlWireKind::Lan
                                                        : ControlWireKind::ServerSignal;
  auto mirror = control::MirrorEngine::create(receiver.clock, kind, in.transport);
  host.record_peer_mirror(peer_id, mirror);
  // The mirror has to be registered before the engine starts and is keyed by the hex session id;
  // the same text is used to remove it.
  if (auto registered = sessions::register_session_mirror(receiver, sid_hex, mirror); !registered)
    co_return fail(registered.error());
  if (receiver.data_path)
    if (auto keyed = receiver.data_path->register_session_key(*sid, keys->session_key); !keyed) {
      // The removal after the engine is not reached from here, so the registration just made is
      // undone before leaving.
      sessions::remove_session_mirror(receiver, sid_hex);
      co_return fail(keyed.error());
    }
  // The seal wraps the mirror and not the single wire, unlike in rotation_heal, which seals the
  // raw transport.
  e.transport = kex::new_peer_seal(mirror, keys->session_key, own_pub, keys->peer_device_pub);
  e.session_id_text = sid_hex;
  e.session_id = *sid;
  e.session_key = keys->session_key;
  e.peer_device_id = peer_id;
  e.local_device_id = encoding::to_hex(crypto::sha256(own_pub));
  e.is_friend = friend_lane != nullptr;
  e.friend_account = friend_lane ? std::optional<std::string>(friend_lane->account_id) : std::nullopt;
  // Reads friend_account, so it must follow the line that sets it. On the other lanes the peer
  // belongs to our own account, whose id may be absent.
  e.peer_account_id = friend_lane ? e.friend_account : host.own_account_id();
  const auto at = in.transport->peer_addr();
  // A transport without a peer address leaves the address text empty.
  e.peer_identity = sessions::PeerIdentity{keys->peer_eph_pub, keys->peer_tls_cert_fp, peer_id,
                                           at ? at->address().to_string() : std::string()};
  auto engine = sessions::recv_engine::run_receive_engine(host, std::move(e));
  auto result = co_await std::move(engine);
  // Runs for success and failure alike, before the result is looked at.
  sessions::remove_session_mirror(receiver, sid_hex, mirror.get());
  // An engine that ended without serving uploads (a decline, a handed-over
  // offer) leaves the key this driver registered; a failure keeps it for a retry.
  if (result && receiver.data_path) receiver.data_path->forget_session(*sid);
  co_return result;
}

}  // namespace pn::nearby::same_account
