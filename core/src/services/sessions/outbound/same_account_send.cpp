/*
 * Sends files to a device over one opened anchor, from the keys to a registered session. The
 * cert-link keys come from an existing BLE link or from a key exchange on the anchor, and they
 * seal the wire on which the send path is negotiated. The outcome then picks the data route: a
 * data channel over the sealed anchor, or a confirmed LAN address, where the offer must be
 * accepted before the session is built. The negotiation is tracked from the start, and a guard
 * ends it on each exit without a session.
 */
#include "services/sessions/outbound/same_account_send.hpp"

#include <algorithm>

#include "control_seal/transport.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/nearby_error.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/nearby/same_account/kex_responder.hpp"
#include "services/sessions/outbound/negotiation_guard.hpp"
#include "services/sessions/outbound/offer_accept.hpp"

namespace pn::outbound::same_account {

namespace {

PnError nearby(NearbyError::Kind k, std::string text = {}) {
  return PnError::from_nearby(NearbyError::of(k, std::move(text)));
}

// The account key the peer's certificate is signed with, for its account id.
crypto::PublicKey32 lane_account_key(const KexLane& lane, const crypto::PublicKey32& own_account) {
  if (const auto* k = std::get_if<session_kex::AccountKey>(&lane)) return k->key;
  return own_account;
}

// What either source of cert-link keys yields for the rest of the send.
struct CertLink {
  crypto::SecretKey32 transfer_key;
  crypto::PublicKey32 peer_device_pub{};
  std::string peer_tls_cert_fp;
};

}  // namespace

void track_negotiation(SameAccountSendHost& host, const std::string& session_hex,
                       std::shared_ptr<TransferEventListener> listener) {
  host.begin_negotiation(session_hex, std::move(listener));
}

// The host's first source wins; the BLE link is asked only when that one has nothing.
std::optional<CertLinkMaterial> ble_cert_link_keys(SameAccountSendHost& host, const std::string& peer) {
  if (auto m = host.ble_cert_link_keys(peer)) return m;
  return host.ble_link_cert_keys(peer);
}

// Fills in the WebRTC candidate before the path is driven, replacing whatever the input held
// there.
boost::asio::awaitable<Result<paths::SendPathOutcome>> run_send_path(SameAccountSendHost& host,
                                                                     paths::SendPathInput input) {
  input.webrtc_candidate = co_await host.prepare_webrtc();
  co_return co_await host.drive_send_path(std::move(input));
}

std::shared_ptr<control_seal::SealedControlTransport> seal_cert_link(ControlTransportHandle raw,
                                                                    const crypto::SecretKey32& key,
                                                                    const crypto::PublicKey32& own_device_pub,
                                                                    const crypto::PublicKey32& peer_device_pub) {
  // The receiving driver seals its end with the same rule.
  return nearby::same_account_kex::new_peer_seal(std::move(raw), key, own_device_pub, peer_device_pub);
}

boost::asio::awaitable<Result<std::unique_ptr<sessions::SendSessionHandle>>> send_over_anchor(
    SameAccountSendHost& host, AnchorSendRequest req) {
  const std::string key = encoding::to_hex(req.session_id);
  track_negotiation(host, key, req.listener);
  // Set up right after the negotiation begins and before the first check, so even an empty file
  // list ends it. The guard keeps a reference to the host, which must outlive this coroutine.
  NegotiationGuard negotiation(host, key);

  if (req.files.empty()) co_return fail(nearby(NearbyError::Kind::NoFiles));
  auto me = host.local_identity();
  if (!me) co_return fail(me.error());
  const std::string account_id =
      encoding::to_hex(crypto::sha256(lane_account_key(req.lane, me->account_key)));

  CertLink link;
  // On BLE no key exchange runs here: the link's shared secret is turned into a transfer key for
  // this session id. Other anchors run the exchange and use its session key as it is.
  if (req.anchor_class == AnchorClass::Ble) {
    auto material = ble_cert_link_keys(host, req.peer);
    if (!material) co_return fail(nearby(NearbyError::Kind::NoCertKexResponder));
    link.transfer_key = derive_cert_link_key(me->device_pub, material->peer_device_pub, req.session_id,
                                             material->shared_secret.span());
    link.peer_device_pub = material->peer_device_pub;
    link.peer_tls_cert_fp = std::move(material->peer_tls_cert_fp);
  } else {
    auto kex = co_await host.initiate_kex(req.anchor, *me, req.session_id, req.lane);
    if (!kex) co_return fail(kex.error());
    // Another device of the account may answer at a stale address: the
    // files go only to the device the user chose.
    if (kex->peer_device_id != req.peer) {
      log::warn(log_targets::svc_nearby,
                {{"device", req.peer.substr(0, 16)}, {"answered", kex->peer_device_id.substr(0, 16)}},
                "same-account send: another device answered the key exchange on this anchor");
      co_return fail(nearby(NearbyError::Kind::ProtocolMessage,
                         fmt::format("the device at this address is {}, not {}", kex->peer_device_id.substr(0, 16),
                                     req.peer.substr(0, 16))));
    }
    link.transfer_key = kex->session_key;
    link.peer_device_pub = kex->peer_device_pub;
    link.peer_tls_cert_fp = std::move(kex->peer_tls_cert_fp);
    // Reported only after the id check above, so a stale address where another device answered is
    // not noted as this peer's.
    if (req.anchor_class == AnchorClass::Lan) host.answered_on_lan(req.peer, req.anchor);
  }
  // The device id is the hash of the key the link material or the exchange gave, not the id the
  // caller asked for.
  host.record_proven_device_account(encoding::to_hex(crypto::sha256(link.peer_device_pub)), account_id);

  auto sealed = seal_cert_link(req.anchor, link.transfer_key, me->device_pub, link.peer_device_pub);
  // Used for the log line below only; it does not affect the route.
  const bool ble_handle = req.anchor_class == AnchorClass::Ble || host.ble_handle_known(req.peer);

  paths::SendPathInput input;
  input.session_id = req.session_id;
  input.session_key = link.transfer_key;
  input.anchor_class = req.anchor_class;
  input.wire = sealed;
  // The path gets the raw anchor as well as the sealed wire over it.
  input.anchor = req.anchor;
  input.own_candidates = host.own_candidates();
  log::debug(log_targets::svc_nearby,
             {{"device", req.peer.substr(0, 16)}, {"ble_handle", ble_handle ? "true" : "false"}},
             "same-account send: running the send path over the sealed anchor");
  auto outcome = co_await run_send_path(host, std::move(input));
  if (!outcome) co_return fail(outcome.error());

  switch (outcome->kind) {
    case paths::SendPathOutcome::Kind::UnknownPeer:
      co_return fail(nearby(NearbyError::Kind::ProtocolMessage,
                         "same-account/friend peer replied unknown-peer (no stranger pairing here)"));
    case paths::SendPathOutcome::Kind::Mirror: {
      // The data channel over the sealed anchor; the receiver asks its user
      // (where it must) at the channel's first prepare.
      auto parts = host.session_parts();
      // The rung is missing when the host has no factory or the factory gives none; both end as an
      // unavailable path, before the offer counts as started.
      auto rung = parts.rungs ? parts.rungs->webrtc_rung(sealed, req.session_id) : nullptr;
      if (!rung) co_return fail(PnError::transport("server-p2p data path is not available on this device"));
      // Set before the open, so the caller finds it true even when the channel then fails to open.
      if (req.offer_started) req.offer_started->store(true);
      auto opened = co_await rung->open();
      if (!opened) co_return fail(PnError::transport(opened.error().text));
      NearbyAcked acked;
      acked.peer_tls_fp = std::move(link.peer_tls_cert_fp);
      acked.peer_device_pub = link.peer_device_pub;
      // An anchor without a peer address leaves data_addr at its default; the session has the
      // opened endpoint and its rung to work with.
      if (auto at = req.anchor->peer_addr()) acked.data_addr = *at;
      acked.control = sealed;
      acked.session_id = req.session_id;
      acked.own_eph_pub = me->device_pub;
      acked.transfer_key = link.transfer_key;
      acked.listener = req.listener;
      acked.endpoint = std::move(*opened);
      acked.rung = std::move(rung);
      auto handle = open_nearby_session(parts, std::move(acked));
      // From here the negotiation belongs to the session. Left armed, the guard would end it as
      // this coroutine returns.
      negotiation.disarm();
      co_return handle;
    }
    case paths::SendPathOutcome::Kind::Confirmed: break;
  }
  // This also protects the code below, which reads outcome->lan without checking it again.
  if (outcome->direct_link || !outcome->lan)
    // Forming a direct Wi-Fi link needs an adapter this platform does not register.
    co_return fail(PnError::transport("peer-wifi data path is not available on this device"));

  // The mirror holds the raw anchor and the probed wire; one seal over it
  // goes on from the anchor's (its counter and replay window), so a line is
  // sealed once whichever wire carries it, as the receiver's mirror opens it.
  auto mirror = outcome->lan->mirror;
  // Recorded under the same hex session id as the negotiation, and before the offer goes out.
  host.record_peer_mirror(req.peer, key, mirror, req.listener);
  ControlTransportHandle control =
      std::make_shared<control_seal::SealedControlTransport>(sealed->label(), mirror, sealed->seal());

  SendBridge bridge;
  bridge.candidates = outcome->exchange.candidates.candidates;
  bridge.session_id = req.session_id;
  bridge.transfer_key = link.transfer_key;
  // The watch starts before the wait for the accept, so it already runs while the receiver's user
  // decides. No session exists yet, so the bridge's supervisor stays empty. Without a "lan-host"
  // candidate there is nothing to follow and no watch is started.
  if (has_lan_host(bridge.candidates)) host.start_send_bridge(mirror, std::move(bridge));

  // Raised before the offer is sent: a refusal or a timeout in the wait leaves it true, while the
  // failures further up leave it as it was.
  if (req.offer_started) req.offer_started->store(true);
  Status accepted =
      co_await host.offer_and_await_accept(control, build_transfer_offer(req.session_id, me->device_pub, req.files));
  if (!accepted) co_return fail(accepted.error());

  NearbyAcked acked;
  acked.peer_tls_fp = std::move(link.peer_tls_cert_fp);
  acked.peer_device_pub = link.peer_device_pub;
  acked.data_addr = outcome->lan->data_addr;
  // Moved only now, since the offer and its wait needed the same control wire; the session takes
  // it over with the seal's counter where the offer left it.
  acked.control = std::move(control);
  acked.session_id = req.session_id;
  // The device key stands in this field because the offer sent that same key as its eph_pub.
  acked.own_eph_pub = me->device_pub;
  acked.transfer_key = link.transfer_key;
  acked.listener = req.listener;
  auto handle = open_nearby_session(host.session_parts(), std::move(acked));
  negotiation.disarm();
  co_return handle;
}

}  // namespace pn::outbound::same_account
