/*
 * Takes a peer's candidate exchange from the pairing lookup to a served or refused session, in two
 * nested loops inside run_receive_driver. The outer loop sets up one session id: transfer key,
 * mirror registration, Wi-Fi capabilities, candidates reply. The inner loop then calls the rung
 * peek again and again and acts on its outcome: end the driver, peek once more, or break out with
 * a new id for the outer loop. The pairing record, receiver context, mirror and wire outlive a
 * restart, while AttemptGuard ties the state of one session id to one outer pass.
 */
#include "services/nearby/recv/driver.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>

#include "domain/crypto/encoding.hpp"
#include "domain/session_error.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/control/engine/mirror.hpp"
#include "services/nearby/recv/group_hold.hpp"
#include "services/nearby/recv/peek.hpp"
#include "services/nearby/recv/primed.hpp"
#include "services/nearby/recv/webrtc_answering.hpp"
#include "services/nearby/recv/webrtc_recv.hpp"
#include "services/sessions/guidance/service/path_ask.hpp"
#include "services/sessions/outbound/offer_answer.hpp"
#include "services/sessions/receiver/admission.hpp"
#include "services/sessions/receiver/control_loop.hpp"

namespace pn::nearby::recv::driver {

namespace {

namespace asio = boost::asio;

// Shortens ids for log lines. substr clamps the count, so a text shorter than n comes back whole:
// "abc" cut to 12 stays "abc".
std::string cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

// The pairing gate for a peer without a pairing record; always a failure.
asio::awaitable<Status> refuse_unpaired(DriverHost& host, const DriverInput& in) {
  // The checks run from the most specific reason to the least, and just the device-id branch near
  // the end answers the peer. A new case that must stay silent towards the peer has to go above
  // that branch.
  const std::string& peer = in.peer;
  if (host.peer_mid_transfer(peer)) {
    log::debug(log_targets::svc_nearby, {{"peer", cut(peer, 16)}},
               "gate: no pairing record but the peer is mid-transfer — refusing the unknown-peer NACK and ending the "
               "driver");
    co_return fail(PnError::transport("device " + peer + " is mid-transfer — deferring the stale-pair unknown-peer NACK"));
  }
  if (host.is_own_device(peer)) {
    log::debug(log_targets::svc_nearby, {{"peer", cut(peer, 16)}},
               "gate: roster peer with no pairing record took the candidates path — no NACK, ending the driver");
    co_return fail(PnError::protocol(
        "same-account KEX: roster peer opened the pairing (candidates) path with no pairing record — expected the "
        "same-account KEX (session-hello) path"));
  }
  if (auto account = host.account_of(peer)) {
    log::warn(log_targets::svc_nearby, {{"device", cut(peer, 16)}, {"account", cut(*account, 8)}},
              "candidates from a device with a known account binding but no pairing record — closing the session, NOT "
              "sending an unknown-peer NACK");
    co_return fail(PnError::protocol("candidates from device " + peer + " bound to an account but not paired"));
  }
  // Past the earlier checks, a 64-digit id names a device that can be told it is unknown. Anything
  // else is a transport's own id, which says nothing about who the peer is.
  if (is_device_id_text(peer)) {
    log::debug(log_targets::svc_nearby, {{"peer", cut(peer, 16)}},
               "gate: no pairing record for this peer — sending the unknown-peer NACK");
    // The send result is dropped on purpose: the driver ends with UnknownDevice whether or not the
    // reply got through.
    auto send = send_boxed(in.transport, ControlMessage(control::UnknownPeer{in.session_id}));
    (void)co_await std::move(send);
    co_return fail(ErrorKind::UnknownDevice, peer);
  }
  log::debug(log_targets::svc_nearby, {{"peer", cut(peer, 16)}},
             "gate: candidates on an UNRESOLVED BLE transport id — cannot attribute to a paired peer; NOT sending a "
             "stale-pair NACK (transient)");
  co_return fail(PnError::transport("candidates on an unresolved BLE transport id " + peer));
}

// One attempt's row, held group and mirror registration, released on every
// way out.
struct AttemptGuard {
  std::optional<sm::PeerTransferSession> row;
  // Key for both the group table and the mirror registration, so it must be the same normalised
  // hex text that those were stored under.
  std::string session_id;
  // Stays null until register_session_mirror has succeeded, so a failed registration is not
  // followed by a removal.
  sessions::NearbyReceiver* mirror_in = nullptr;
  // Borrowed pointer. The driver's shared_ptr is declared outside the exchange loop and therefore
  // outlives each guard.
  const control::MirrorEngine* mirror = nullptr;
  // Set when release_after has taken over the group's release; the destructor then leaves the
  // group in the table for the grace period.
  bool group_released_later = false;
  // Also runs when a new exchange restarts the outer loop, so the old id is cleaned up before the
  // new one is registered. Taking a group that is absent or already released does nothing.
  ~AttemptGuard() {
    row.reset();
    if (!group_released_later) group_hold::take(session_id);
    if (mirror_in) sessions::remove_session_mirror(*mirror_in, session_id, mirror);
  }
};

// The server-p2p rung: the offer answered through the receiver's answering
// service, consent asked at the sender's first prepare.
asio::awaitable<Result<bool>> serve_webrtc_offer(DriverHost& host, const sessions::lifecycle::NearbyReceiverContext& rx,
                                                 const PairedRecord& record, const std::string& peer_id,
                                                 ControlTransportHandle wire, const std::array<std::uint8_t, 16>& sid,
                                                 peek::Rung rung) {
  // The id is remembered before any other work, so a second offer carrying it while this one is
  // being served is refused. Without a replay cache the check is skipped.
  auto& receiver = *rx.receiver;
  if (receiver.hello_replay && !receiver.hello_replay->remember(sid))
    co_return fail(PnError::protocol("session_id already seen — refusing the server-p2p rung (C.1 replay cache)"));
  std::fprintf(stderr, "[pellun/ble] answering webrtc offer (server-p2p)\n");
  // The peek has already read the offer and any early signalling off the wire, so both are handed
  // on with it; reading the bare wire would miss them.
  auto primed = prime(wire, std::move(rung.marker), std::move(rung.buffered));
  const std::string sid_hex = encoding::to_hex(sid);

  auto shared = std::make_shared<webrtc::handlers::WebrtcRecvShared>();
  // History is optional. An empty record name is passed as no name rather than as an empty one.
  if (receiver.history) {
    std::optional<std::string> name;
    if (!record.name.empty()) name = record.name;
    shared->history = sessions::open_receive_history(*receiver.history, sid, peer_id, host.account_of(peer_id),
                                                                 std::move(name), PathClass::ServerP2p);
  }
  IncomingNearbySession session;
  session.session_id = sid_hex;
  session.sender_device_id = peer_id;
  session.sender_name = record.name;
  session.sender_device_type = record.device_type;
  session.sender_tls_cert_fp = encoding::to_hex(record.tls_fp);
  // Built from the same three inputs as the key registered with the data path in
  // run_receive_driver: pairing secret, session id bytes and record context. The consent gate and
  // the answered session both receive this one key.
  const auto key = sessions::admission::derive_nearby_transfer_key(record.secret, sid, record.context);
  auto engine = webrtc::new_inband_handler(receiver, sid);
  webrtc::handlers::ConsentGate gate;
  gate.session = session;
  gate.peer_device_id = peer_id;
  gate.quick_share = host.has_quick_share_record(peer_id);
  gate.registry = receiver.consents;
  gate.listener = rx.incoming_listener;
  gate.table = receiver.table;
  gate.session_key = key;
  gate.clock = receiver.clock;
  auto executor = co_await asio::this_coro::executor;
  // The handler and the answered session are given the same engine and shared state, so both work
  // on one transfer.
  webrtc::handlers::HandlerCommon common{session, sid, engine, shared};
  auto handler = webrtc::handlers::make_gated_handler(std::move(common), std::move(gate), std::move(executor));

  webrtc::AnsweredSession s;
  s.receiver = rx.receiver;
  s.answering = receiver.webrtc.get();
  s.primed = std::move(primed);
  s.transport = wire;
  s.session_id_text = sid_hex;
  s.session_id = sid;
  s.peer_device_id = peer_id;
  s.session_key = key;
  s.handler = std::move(handler);
  s.shared = std::move(shared);
  s.engine = std::move(engine);
  auto serve = webrtc::serve_answered(std::move(s));
  Result<bool> result = co_await std::move(serve);
  // Answered or not, the id may be offered again.
  if (receiver.hello_replay) receiver.hello_replay->forget(sid);
  co_return result;
}

}  // namespace

// Decides whether refuse_unpaired may send its unknown-peer reply. A hex-encoded SHA-256 passes,
// since 32 bytes make 64 digits; a 36-character UUID fails on length before its characters are
// looked at.
bool is_device_id_text(std::string_view peer) {
  if (peer.size() != 64) return false;
  for (char c : peer)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

asio::awaitable<Status> run_receive_driver(DriverHost& host, DriverInput in) {
  auto clock = host.clock();
  const std::string anchor(wire_kind_name(in.anchor));
  log::debug(log_targets::svc_nearby,
             {{"session", cut(in.session_id, 12)}, {"peer", cut(in.peer, 16)}, {"anchor", anchor}, {"ble_conn", "-"}},
             "receive driver took a candidate exchange");
  // Shared with the detached idle watch, which may still be running after this coroutine has
  // returned; a flag on the coroutine's frame could dangle.
  auto written = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(co_await asio::this_coro::executor, outbound::idle_watch(clock, in.session_id, in.peer, anchor, written),
                 asio::detached);

  // Looked up once, before the receiver context is asked for, so an unpaired peer is turned away
  // even when no receiver is running. A restart reuses this record.
  auto record = host.pairing_record(in.peer);
  if (!record) co_return co_await refuse_unpaired(host, in);

  auto rx = host.running_context();
  if (!rx) {
    log::debug(log_targets::svc_nearby, {{"peer", cut(in.peer, 16)}, {"error", rx.error().message()}},
               "gate: no running Nearby receiver to serve this exchange");
    co_return fail(rx.error());
  }
  log::debug(log_targets::svc_nearby, {{"session", cut(in.session_id, 12)}},
             "receiver context ready; registering the transfer key");
  auto local_pub = host.local_device_pub();
  if (!local_pub) co_return fail(local_pub.error());
  // Derived from the paired key instead of taken from in.peer, which may be a transport's id.
  // Mirror, history, transfer row and quick share calls use this form, while pairing lookups and
  // unknown_peer keep in.peer.
  const std::string peer_id = encoding::to_hex(crypto::sha256(record->peer_key));
  auto& receiver = *rx->receiver;
  // One mirror over the wire for the driver's life: a new exchange during
  // the peek arrives through it and re-registers it under the new id.
  std::shared_ptr<control::MirrorEngine> mirror;
  ControlTransportHandle wire;

  for (;;) {  // once per candidate exchange; a new one during the peek restarts here
    // Sixteen bytes are exactly 32 hex digits, and the length is checked as well as the parse. A
    // restart id supplied by the peer passes through here too.
    auto sid = encoding::from_hex_array<16>(in.session_id);
    if (!sid || in.session_id.size() != 32) co_return fail(PnError::protocol("bad session id in BLE candidates"));
    // Encoded again from the bytes, so the mirror, group, table and replies share one spelling of
    // the id whatever text was parsed.
    const std::string sid_hex = encoding::to_hex(*sid);
    const std::string sid12 = sid_hex.substr(0, 12);
    // A late repeat ends the driver with success, before a key, mirror or row is created for it.
    if (receiver.completed && receiver.completed->seen_recently(*sid)) {
      log::debug(log_targets::svc_nearby, {{"session", sid12}},
                 "gate: Candidates re-send for an already-COMPLETED session — ignoring (phantom post-completion "
                 "re-serve; not re-firing consent)");
      co_return Status{};
    }
    // The key is registered before the candidates reply goes out, because the sender may connect
    // as soon as it has read our addresses. The peer's host is added just where the transport
    // knows an address.
    if (receiver.data_path) {
      if (auto keyed = receiver.data_path->register_session_key(
              *sid, sessions::admission::derive_nearby_transfer_key(record->secret, *sid, record->context));
          !keyed)
        co_return fail(keyed.error());
      if (auto at = in.transport->peer_addr()) receiver.data_path->register_peer_host(*sid, at->address().to_string(), peer_id);
    }
    if (!host.receive_gate_allows()) {
      log::debug(log_targets::svc_nearby, {{"session", sid12}}, "gate: receiver ACL refused this session");
      co_return fail(PnError::protocol("friend session targets a device not in this friend's device ACL"));
    }
    // Runs on the first exchange only. Later exchanges keep the same mirror and wire, so the seal
    // salt is not applied a second time.
    if (!mirror) {
      mirror = control::MirrorEngine::create(clock, in.anchor, in.transport);
      host.record_peer_mirror(peer_id, mirror);
      // A signalling anchor's advert is the signalling server's business.
      const bool take_salt = in.anchor != ControlWireKind::ServerSignal;
      wire = host.session_transport(peer_id, mirror, take_salt ? in.seal_salt : std::nullopt);
    }
    AttemptGuard attempt;
    attempt.session_id = sid_hex;
    // The guard learns of the registration only after it has succeeded; from here on each return
    // removes it.
    if (auto registered = sessions::register_session_mirror(receiver, sid_hex, mirror); !registered)
      co_return fail(registered.error());
    attempt.mirror_in = &receiver;
    attempt.mirror = mirror.get();

    // The candidates reply.
    auto own = host.local_candidates(rx->control_addr);
    // Offered only where an offer would be answered.
    if (receiver.webrtc)
      if (auto webrtc = co_await host.webrtc_candidate()) own.push_back(std::move(*webrtc));
    // The capabilities go out on the same wire ahead of the candidates reply, and a failure here
    // ends the driver before any candidate is sent.
    auto caps_sent = sessions::recv_engine::send_peer_wifi_caps(host, wire);
    auto caps_token = co_await std::move(caps_sent);
    if (!caps_token) co_return fail(caps_token.error());
    // The awdl lane's adoption later needs the token this record carried.
    const std::optional<std::string> own_token = std::move(*caps_token);
    // Counted for the log line, and before the reply because the list is moved into it. Any kind
    // other than "lan-host" counts as reflexive.
    std::size_t lan = 0;
    bool reflexive = false;
    for (const auto& c : own) {
      if (c.kind == "lan-host")
        ++lan;
      else
        reflexive = true;
    }
    log::debug(log_targets::svc_nearby,
               {{"session", sid12},
                {"lan_candidates", std::to_string(lan)},
                {"reflexive", reflexive ? "true" : "false"},
                {"forced_no_lan", "false"},
                {"unspecified_bind", rx->bound_addr.address().is_unspecified() ? "true" : "false"}},
               "gathered our candidates");
    auto reply = send_boxed(wire, ControlMessage(control::Candidates{sid_hex, std::move(own)}));
    if (auto s = co_await std::move(reply); !s) {
      log::debug(log_targets::svc_nearby, {{"session", sid12}, {"error", s.error().message()}},
                 "candidates reply FAILED to go out");
      co_return fail(s.error());
    }
    // Set only after the reply has been sent, so the idle watch sees the flag still false on the
    // paths that return earlier. It stays true across a restart.
    written->store(true);
    log::debug(log_targets::svc_nearby, {{"session", sid12}},
               "candidates reply written — waiting for the sender's rung");
    // A fixed point in time for the whole wait, not a fresh allowance per message. On a non-BLE
    // wire, capabilities arriving after 5 s leave the next peek 15 of its 20 s.
    const auto allowance = wire->is_ble() ? kRungAllowanceBle : kRungAllowance;
    const std::int64_t rung_deadline = clock->monotonic_ms() + allowance.count();

    if (receiver.table)
      attempt.row = sm::arm(receiver.table, peer_id, sm::TransferRole::Receiver, sid_hex,
                            sm::PeerTransferTable::State::Negotiating);
    // Has no deadline until a path hold or path switch arrives. Once set, its deadline replaces
    // the rung deadline, and an expiry is reported as an undecided path.
    guidance::path_ask::NegotiationClock negotiation;
    std::optional<std::string> restart;
    for (;;) {
      const std::int64_t deadline = negotiation.deadline_ms ? *negotiation.deadline_ms : rung_deadline;
      // Clamped at zero, so a deadline that has already passed makes the peek report expiry
      // instead of receiving a negative budget.
      const auto left = std::chrono::milliseconds(std::max<std::int64_t>(deadline - clock->monotonic_ms(), 0));
      auto peek_op = peek::peek_rung(*clock, left, sid_hex, wire);
      peek::RungPeek outcome = co_await std::move(peek_op);
      if (auto* r = std::get_if<peek::Rung>(&outcome)) {
        // The peek returns a Rung for two kinds of message only, so whatever is not a
        // session-hello here is a webrtc-offer.
        if (r->marker.kind() == control::ControlKind::SessionHello) {
          log::debug(log_targets::svc_nearby, {{"session", sid12}},
                     "rung peeked: session-hello (LAN) — serving the session");
          auto primed = prime(wire, std::move(r->marker), std::move(r->buffered));
          auto admitted = host.admit(primed);
          Status result = co_await std::move(admitted);
          // A served session keeps its group a grace longer: the sender still
          // reads the last upload's answer over it.
          if (result) {
            // Success only. After a failed session the flag stays false and the guard releases the
            // group at once.
            attempt.group_released_later = true;
            asio::co_spawn(co_await asio::this_coro::executor,
                           group_hold::release_after(sid_hex, clock, group_hold::kSettledGrace), asio::detached);
          }
          co_return result;
        }
        log::debug(log_targets::svc_nearby, {{"session", sid12}, {"buffered_ice", std::to_string(r->buffered.size())}},
                   "rung peeked: webrtc-offer (server-p2p)");
        // The server-p2p rung does not run over the direct group, so the group is let go now and
        // not held until the session ends.
        group_hold::take(sid_hex);
        // Without an answering service the offer is refused and the sender
        // falls back to another rung, which is peeked for next.
        if (!receiver.webrtc) {
          auto refused = guidance::path_ask::refuse_webrtc_offer(receiver.negotiations, sid_hex, wire);
          if (!co_await std::move(refused))
            co_return fail(PnError::protocol("could not refuse the server-p2p rung: the control wire failed"));
          // Peeks again under the deadline already running; the refused offer does not buy the
          // sender more time.
          continue;
        }
        auto served = serve_webrtc_offer(host, *rx, *record, peer_id, wire, *sid, std::move(*r));
        Result<bool> finished = co_await std::move(served);
        // Only an error fails the driver. Either bool value counts as an orderly end.
        if (!finished) co_return fail(finished.error());
        co_return Status{};
      }
      if (auto* c = std::get_if<peek::NewCandidates>(&outcome)) {
        std::fprintf(stderr,
                     "[pellun/ble] rung-peek: new candidate exchange (session %s) supersedes parked session %s — "
                     "restarting receive\n",
                     cut(c->session_id, 12).c_str(), sid12.c_str());
        // The text is copied out because the outcome dies with the inner loop. It is validated at
        // the top of the outer loop, like the first id.
        restart = c->session_id;
        break;
      }
      if (std::holds_alternative<peek::UnknownPeer>(outcome)) {
        auto op = host.unknown_peer(in.peer);
        co_return co_await std::move(op);
      }
      if (std::holds_alternative<peek::QuickShareEnd>(outcome)) {
        log::info(log_targets::svc_nearby, {{"session", sid12}, {"peer", cut(peer_id, 16)}},
                  "the peer ended the quick share session mid-negotiation — releasing the session and the link it was "
                  "riding");
        host.quick_share_ended(peer_id);
        co_return Status{};
      }
      if (auto* e = std::get_if<peek::Expired>(&outcome)) {
        PnError err = e->error;
        // With the negotiation clock running, the wait was for a decision about the path, so the
        // listener is told and the peek's own error is replaced by PathDecisionTimedOut.
        if (negotiation.deadline_ms) {
          if (rx->session_listener) sessions::control_loop::report_path_decision_timeout(*rx->session_listener, sid_hex);
          err = PnError(ErrorKind::PathDecisionTimedOut, "nobody settled which path to take within 120s");
        }
        log::info(log_targets::svc_nearby, {{"session", sid12}, {"peer", cut(peer_id, 16)}},
                  "the sender abandoned this session before choosing a rung — releasing the quick share session and "
                  "the link it was riding");
        host.release_quick_share(peer_id);
        co_return fail(std::move(err));
      }
      if (auto* asked = std::get_if<peek::PeerWifiCaps>(&outcome)) {
        auto served =
            sessions::recv_engine::serve_sender_caps(host, peer_id, sid_hex, wire, std::move(asked->caps), own_token);
        // A returned wire replaces the current one for later peeks, replies and serving, and also
        // after a restart, as the variable lives outside both loops. An empty result keeps the
        // present wire.
        if (auto early = co_await std::move(served)) wire = std::move(early);
        continue;
      }
      if (std::holds_alternative<peek::PathHold>(outcome)) {
        guidance::path_ask::hold_negotiation_clock(*clock, negotiation, sid_hex);
        continue;
      }
      if (auto* sw = std::get_if<peek::PathSwitch>(&outcome)) {
        // Must come before the ask is built, because the negotiation deadline is dereferenced
        // below.
        guidance::path_ask::hold_negotiation_clock(*clock, negotiation, sid_hex);
        guidance::path_ask::PathAskContext ask;
        ask.registry = receiver.negotiations;
        ask.clock = clock;
        ask.peer_label = record->name.empty() ? std::nullopt : std::optional<std::string>(record->name);
        ask.deadline_ms = *negotiation.deadline_ms;
        ask.wire = wire;
        ask.session_id = sid_hex;
        ask.ask = std::move(sw->sw);
        if (auto l = rx->session_listener)
          ask.sink = [l](const std::string& s, const GuidedStep& step) { l->on_guided_step(s, step); };
        // Same derivation as peer_id, so the two sides' ids are comparable.
        ask.local_id = encoding::to_hex(crypto::sha256(*local_pub));
        ask.peer_id = peer_id;
        ask.adoption_token = own_token;
        auto answered = guidance::path_ask::answer_path_ask(std::move(ask));
        // True means the ask was settled and the sender's rung is still to come, so peeking goes
        // on. False ends the session as a path timeout.
        if (co_await std::move(answered)) continue;
        if (rx->session_listener) sessions::control_loop::report_path_decision_timeout(*rx->session_listener, sid_hex);
        co_return fail(ErrorKind::PathDecisionTimedOut, "nobody settled which path to take within 120s");
      }
      // WireError is the one alternative left after the branches above. A new outcome type needs
      // its own branch before this line, or std::get throws.
      co_return fail(std::get<peek::WireError>(outcome).error);
    }
    // The guard has not yet run here; it releases the old id at the closing brace, before the next
    // pass starts.
    in.session_id = std::move(*restart);
  }
}

}  // namespace pn::nearby::recv::driver
