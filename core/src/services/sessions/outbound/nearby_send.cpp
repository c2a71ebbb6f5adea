/*
 * Takes one send from the local identity to a registered sender session. The driver fixes the
 * session id, opens the guidance negotiation, derives the transfer key, seals the anchor where the
 * rule asks for it and runs the send path. The outcome then leads to a hello and ack over a
 * confirmed mirror, to a WebRTC data channel, or to an error. Both successful branches fill a
 * NearbyAcked, open the session and only then disarm the negotiation guard. The session id in hex
 * is the common key for the active set, the guidance and the mirror record.
 */
#include "services/sessions/outbound/nearby_send.hpp"

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/sessions/outbound/negotiation_guard.hpp"
#include "services/sessions/receiver/admission.hpp"

namespace pn::outbound {

namespace {

// The id stays in the set for exactly the driver's run.
class ActiveSendGuard {
 public:
  // Insertion and removal are tied to the object's life, so an early co_return also takes the id
  // out. The set is held by reference and must outlive the guard.
  ActiveSendGuard(ActiveSendIds& ids, std::string id) : ids_(ids), id_(std::move(id)) { ids_.insert(id_); }
  ~ActiveSendGuard() { ids_.remove(id_); }
  // A copy would remove the id when the first of the two was destroyed, while the driver might
  // still be running.
  ActiveSendGuard(const ActiveSendGuard&) = delete;
  ActiveSendGuard& operator=(const ActiveSendGuard&) = delete;

 private:
  ActiveSendIds& ids_;
  std::string id_;
};

// Copies field by field, so a field added to PairingKeys must be added here too or the copy keeps
// its default.
PairingKeys copy_keys(const PairingKeys& k) {
  PairingKeys out;
  out.own_eph_pub = k.own_eph_pub;
  out.peer_device_pub = k.peer_device_pub;
  out.transcript_hash = k.transcript_hash;
  out.pairing_key = k.pairing_key;
  return out;
}

// The reference parameters point into the driver's frame. That holds because drive_nearby_send
// awaits this coroutine directly; it must not be spawned on its own.
boost::asio::awaitable<Result<SendHandlePtr>> confirmed(NearbySendHost& host, NearbySendRequest& req, const LocalNearbyIdentity& me,
                                const SessionId& sid, const std::string& key, const crypto::SecretKey32& transfer_key,
                                paths::SendPathOutcome& outcome, NegotiationGuard<NearbySendHost>& negotiation) {
  // A direct Wi-Fi group takes the place of the LAN: its confirmed wire in
  // the mirror, the data plane at the peer's group address, the group held
  // for the session's life.
  std::optional<paths::LanConfirmed> path = outcome.lan;
  std::shared_ptr<void> group_hold;
  // When the outcome holds both a LAN path and a direct link, the direct link wins.
  if (outcome.direct_link) {
    path = paths::LanConfirmed{outcome.direct_link->data_addr, outcome.direct_link->mirror};
    group_hold = outcome.direct_link->group_hold;
  }
  if (!path) co_return fail(PnError::transport("no confirmed data path for this send"));
  auto mirror = path->mirror;
  // Recorded before the hello goes out, so mirror events during the long ack wait can already
  // reach the listener.
  host.record_peer_mirror(req.peer, key, mirror, req.listener);
  if (host.ble_handle_known(req.peer)) host.accept_ble_salt_advert(req.peer);
  // The seal wraps the mirror, not the original anchor; the hello, the ack and the session's
  // control all use this wrapper. The salt advert is taken before it, as in the driver.
  ControlTransportHandle sealed = host.seal_for_peer(req.peer, req.pairing.keys, mirror);

  // The bridge starts before the hello: the session's own supervisor
  // already holds the agreed data address.
  SendBridge bridge;
  bridge.candidates = outcome.exchange.candidates.candidates;
  bridge.peer_device_id = req.peer;
  bridge.session_id = sid;
  bridge.transfer_key = transfer_key;
  // The bridge gets the bare mirror, not the sealed wrapper, and does not start when no candidate
  // has the kind "lan-host".
  if (has_lan_host(bridge.candidates)) host.start_send_bridge(mirror, std::move(bridge));

  auto hello = build_nearby_hello(req.pairing.keys, me.device_seed, me.tls_fp_hex, req.files, sid);
  if (!hello) co_return fail(hello.error());
  Status sent = co_await host.send_hello(sealed, std::move(*hello));
  if (!sent) co_return fail(sent.error());
  // The keys go in by value, so a copy is passed and the request's own stay whole for the fields
  // filled below.
  auto fp = co_await host.await_ack(sealed, copy_keys(req.pairing.keys), sid);
  if (!fp) co_return fail(fp.error());

  NearbyAcked acked;
  acked.peer_tls_fp = std::move(*fp);
  acked.peer_device_pub = req.pairing.keys.peer_device_pub;
  acked.data_addr = path->data_addr;
  // The hold moves on to the session; dropping it at the end of this coroutine would release this
  // send's share of the group.
  acked.group_hold = std::move(group_hold);
  acked.control = std::move(sealed);
  acked.session_id = sid;
  acked.own_eph_pub = req.pairing.keys.own_eph_pub;
  acked.transfer_key = transfer_key;
  acked.listener = req.listener;
  auto handle = open_nearby_session(host.session_parts(), std::move(acked));
  // Every failed return above leaves the guard armed. Disarming comes after the session is opened,
  // so an exception in that call leaves it armed too.
  negotiation.disarm();
  co_return handle;
}

// The "server-p2p" path: the WebRTC session is signalled over the anchor
// sealed with the pairing (whatever the anchor's class, so the relay never
// reads or alters the offer), and the receiver asks its user at the
// channel's first prepare, so no hello goes first. The data channel's
// peer is the device the pairing names: its recorded fingerprint stands
// for the ack's.
boost::asio::awaitable<Result<SendHandlePtr>> over_data_channel(NearbySendHost& host, NearbySendRequest& req,
                                                                const SessionId& sid, const std::string& key,
                                                                const crypto::SecretKey32& transfer_key,
                                                                const ControlTransportHandle& wire,
                                                                NegotiationGuard<NearbySendHost>& negotiation) {
  // Applies the driver's own sealing rule to tell whether wire already carries the seal. A BLE
  // anchor is reused as it is, so it is not wrapped twice; a ServerSignal anchor gets its seal
  // here.
  const bool sealed_already = anchor_is_sealed(req.anchor_class, host.ble_handle_known(req.peer));
  ControlTransportHandle sealed = sealed_already ? wire : host.seal_for_peer(req.peer, req.pairing.keys, req.anchor);
  auto parts = host.session_parts();
  // A missing rung service and a service that offers no WebRTC rung both end in the same transport
  // error.
  auto rung = parts.rungs ? parts.rungs->webrtc_rung(sealed, sid) : nullptr;
  if (!rung) co_return fail(PnError::transport("server-p2p data path is not available on this device"));
  auto opened = co_await rung->open();
  if (!opened) co_return fail(PnError::transport(opened.error().text));
  log::debug(log_targets::svc_nearby, {{"session", key.substr(0, 12)}, {"peer", req.peer.substr(0, 16)}},
             "nearby send: the data channel is open (server-p2p)");

  NearbyAcked acked;
  acked.peer_tls_fp = encoding::to_hex(req.pairing.peer_tls_cert_fp);
  acked.peer_device_pub = req.pairing.keys.peer_device_pub;
  // Without a peer address on the anchor, data_addr keeps its default.
  if (auto at = req.anchor->peer_addr()) acked.data_addr = *at;
  acked.control = std::move(sealed);
  acked.session_id = sid;
  acked.own_eph_pub = req.pairing.keys.own_eph_pub;
  acked.transfer_key = transfer_key;
  acked.listener = req.listener;
  // A set endpoint makes open_nearby_session use this open channel and this rung in place of a LAN
  // client.
  acked.endpoint = std::move(*opened);
  acked.rung = std::move(rung);
  auto handle = open_nearby_session(parts, std::move(acked));
  negotiation.disarm();
  co_return handle;
}

}  // namespace

// For example, Lan gives true with a known BLE handle and false without one, while ServerSignal
// gives false even with a handle.
bool anchor_is_sealed(AnchorClass cls, bool ble_handle_known) {
  switch (cls) {
    case AnchorClass::Ble: return true;
    case AnchorClass::ServerSignal: return false;
    case AnchorClass::Lan: return ble_handle_known;
  }
  return false;
}

std::string unknown_peer_unauthenticated_text(const std::string& peer) {
  // The byte at index 16 is the first one a cut would drop. 0x61 & 0xC0 is 0x40, so the text is
  // cut; 0xA9 & 0xC0 is 0x80, a continuation byte, so it stays whole. Text of 16 bytes or fewer is
  // left alone.
  std::string shown = peer;
  // Cut after 16 bytes unless that would split a UTF-8 character.
  if (shown.size() > 16 && (static_cast<unsigned char>(shown[16]) & 0xC0) != 0x80) shown.resize(16);
  return fmt::format(
      "peer {} replied unknown-peer on an unauthenticated connection \u2014 ignored (AR-6); no data path", shown);
}

// A null error gives false. The message is compared whole, so added context around
// kSignalPeerOffline would stop the match.
bool peer_went_offline(AnchorClass cls, const PnError* error) {
  return cls == AnchorClass::ServerSignal && error && error->kind() == ErrorKind::Transport &&
         error->message() == kSignalPeerOffline;
}

// The request is taken by value and lives in the coroutine frame, while the host is a reference
// and must outlive the run.
boost::asio::awaitable<Result<SendHandlePtr>> drive_nearby_send(NearbySendHost& host, NearbySendRequest req) {
  auto me = host.nearby_identity();
  if (!me) co_return fail(me.error());
  SessionId sid{};
  if (req.session_id) {
    sid = *req.session_id;
  } else {
    auto drawn = host.random_session_id();
    if (!drawn) co_return fail(PnError::internal(fmt::format("csprng: {}", drawn.error().message())));
    sid = *drawn;
  }
  const std::string key = encoding::to_hex(sid);
  // Entered before the send path runs, so the peer's "candidates" reply finds the id in the set.
  // Being declared first, it is also destroyed after the negotiation guard.
  ActiveSendGuard active(host.active_send_ids(), key);

  host.begin_negotiation(key, req.pairing.peer_name.empty() ? std::nullopt : std::optional(req.pairing.peer_name),
                         req.listener);
  // Made right after begin_negotiation, so the failed exits that follow are covered.
  NegotiationGuard negotiation(host, key);
  host.record_control_lane(key, req.anchor_class);

  // Needed before the path is run, since the path input and the peer Wi-Fi probe session both
  // carry this key.
  const crypto::SecretKey32 transfer_key = sessions::admission::derive_nearby_transfer_key(
      req.pairing.keys.pairing_key.span(), sid, req.pairing.keys.transcript_hash);

  const bool handle = host.ble_handle_known(req.peer);
  ControlTransportHandle wire = req.anchor;
  if (anchor_is_sealed(req.anchor_class, handle)) {
    if (handle) host.accept_ble_salt_advert(req.peer);
    wire = host.seal_for_peer(req.peer, req.pairing.keys, req.anchor);
  }

  paths::SendPathInput input;
  input.session_id = sid;
  input.session_key = transfer_key;
  input.anchor_class = req.anchor_class;
  input.anchor_label = req.ble_connection_id;
  input.wire = wire;
  input.own_candidates = host.own_candidates();
  input.webrtc_candidate = co_await host.webrtc_candidate();
  input.peer_wifi = host.peer_wifi_for(req.peer, paths::ProbeSession{sid, transfer_key});
  auto outcome = co_await host.run_send_path(std::move(input));
  if (!outcome) {
    // An unpair guard takes precedence over the path's own error, so the caller learns of the
    // peer's standing and not of a failed path.
    if (host.is_unpair_guarded(req.peer)) co_return fail(host.unpaired_peer_error(req.peer));
    co_return fail(outcome.error());
  }
  // Done before the switch because confirmed seals the mirror for this peer next. Only a Lan
  // anchor takes the salt from the candidate exchange.
  if (req.anchor_class == AnchorClass::Lan && outcome->exchange.seal_salt)
    host.accept_salt_advert(req.peer, *outcome->exchange.seal_salt);

  switch (outcome->kind) {
    case paths::SendPathOutcome::Kind::Confirmed:
      co_return co_await confirmed(host, req, *me, sid, key, transfer_key, *outcome, negotiation);
    case paths::SendPathOutcome::Kind::Mirror:
      co_return co_await over_data_channel(host, req, sid, key, transfer_key, wire, negotiation);
    case paths::SendPathOutcome::Kind::UnknownPeer: {
      auto verdict = host.unknown_peer(req.peer, req.ble_connection_id);
      // An ignored answer becomes a plain transport error; otherwise the verdict's own error is
      // passed on.
      if (verdict.ignored_unauthenticated)
        co_return fail(PnError::transport(unknown_peer_unauthenticated_text(req.peer)));
      log::debug(log_targets::svc_nearby, {{"peer", req.peer.substr(0, 8)}},
                 "nearby send: the receiver does not know this device");
      co_return fail(std::move(verdict.error));
    }
  }
  // Reached only with a kind that none of the cases names.
  co_return fail(PnError::internal("unknown send path outcome"));
}

}  // namespace pn::outbound
