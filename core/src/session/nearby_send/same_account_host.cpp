/*
 * Does the work a send to a device of the same account needs once an anchor is open, drawing on
 * the side's parts and on the send's wire. The key material comes either from stored lane keys,
 * for a peer with a known BLE handle, or from a certificate key exchange run over the anchor.
 * Negotiation, path driving, mirrors and the bridge are passed on to `send_`, so they share that
 * one wire's state. The coroutines reach their parts through `this`, so the object has to outlive
 * each await on it.
 */
#include "session/nearby_send/same_account_host.hpp"

#include "services/sessions/outbound/kex_identity.hpp"
#include "session/nearby_send/nearby_send_service.hpp"

namespace pn::nearby_send {

void SameAccountSend::begin_negotiation(const std::string& key, std::shared_ptr<TransferEventListener> listener) {
  send_.begin_negotiation(key, std::nullopt, std::move(listener));
}

Result<outbound::KexIdentity> SameAccountSend::local_identity() {
  return outbound::cert_kex_identity(*side_->deps.identity);
}

// Needs both a known BLE handle for the peer and a currently valid lane that yields keys; when
// either is missing the result is empty rather than an error.
std::optional<outbound::same_account::CertLinkMaterial> SameAccountSend::ble_cert_link_keys(const std::string& peer) {
  if (!side_->addresses->ble_handle(peer)) return std::nullopt;
  std::optional<control::CertLinkKeys> keys;
  // The first lane that yields keys wins, and the guard stops later lanes from being asked. With
  // three lanes where the first gives nothing and the second gives keys, the third is not touched.
  for (const auto& lane : side_->deps.control->lanes_of(peer, control::SealLaneSource::Validity::ValidNow))
    if (!keys) keys = control::take_peer_state_value(lane);
  if (!keys) return std::nullopt;
  // The BLE link records the peer's TLS fingerprint as its first text.
  outbound::same_account::CertLinkMaterial m;
  m.shared_secret = keys->seal_key;
  m.peer_device_pub = keys->peer_ordering;
  m.peer_tls_cert_fp = keys->texts[0];
  return m;
}

std::optional<outbound::same_account::CertLinkMaterial> SameAccountSend::ble_link_cert_keys(const std::string&) {
  // The BLE link layer that would keep a second copy is not built.
  return std::nullopt;
}

// `identity` comes in by reference and is used while the exchange is suspended, so the caller has
// to keep it alive until the await ends. The anchor and the lane are moved in and belong to the
// exchange from then on.
boost::asio::awaitable<Result<outbound::CertKexOutcome>> SameAccountSend::initiate_kex(
    ControlTransportHandle anchor, const outbound::KexIdentity& identity, std::array<std::uint8_t, 16> session_id,
    outbound::KexLane lane) {
  co_return co_await outbound::initiate(std::move(anchor), identity, session_id, std::move(lane), *side_->deps.clock);
}

void SameAccountSend::record_proven_device_account(const std::string& device_id, const std::string& account_id) {
  side_->seams->record_proven_device_account(device_id, account_id);
}

void SameAccountSend::answered_on_lan(const std::string& device_id, const ControlTransportHandle& anchor) {
  // An anchor that reports no peer address leaves the address book as it was. The port is dropped:
  // just the IP address is kept, stamped with the wall clock.
  if (auto at = anchor->peer_addr())
    side_->addresses->remember_lan_address(device_id, at->address(), side_->deps.clock->unix_now_ms());
}

boost::asio::awaitable<std::optional<control::Candidate>> SameAccountSend::prepare_webrtc() {
  co_return co_await send_.webrtc_candidate();
}

boost::asio::awaitable<Result<paths::SendPathOutcome>> SameAccountSend::drive_send_path(paths::SendPathInput input) {
  co_return co_await send_.run_send_path(std::move(input));
}

std::optional<paths::PeerWifiContext> SameAccountSend::peer_wifi_for(const std::string& peer,
                                                                     paths::ProbeSession session) {
  // Wi-Fi help is optional: without the service, or while it is not running, the send gets no
  // context, and `session` is then dropped unused.
  if (!side_->deps.peer_wifi || !side_->deps.peer_wifi->running()) return std::nullopt;
  return side_->deps.peer_wifi->send_context(peer, std::move(session));
}

void SameAccountSend::record_peer_mirror(const std::string& peer, const std::string& key,
                                         const std::shared_ptr<control::MirrorEngine>& mirror,
                                         std::shared_ptr<TransferEventListener> listener) {
  send_.record_peer_mirror(peer, key, mirror, std::move(listener));
}

void SameAccountSend::start_send_bridge(const std::shared_ptr<control::MirrorEngine>& mirror,
                                        outbound::SendBridge bridge) {
  send_.start_send_bridge(mirror, std::move(bridge));
}

boost::asio::awaitable<Status> SameAccountSend::offer_and_await_accept(ControlTransportHandle sealed,
                                                                       control::SessionHello offer) {
  co_return co_await outbound::offer_and_await_accept(std::move(sealed), std::move(offer), *side_->deps.clock);
}

outbound::NearbySessionParts SameAccountSend::session_parts() {
  // Only a paired peer's send is retried: an own device's waits out its limit.
  auto p = service_.session_parts(send_);
  // Cleared on the local value that is returned, so the service itself is not changed by it.
  p.redial.reset();
  return p;
}

}  // namespace pn::nearby_send
