#pragma once
// A send to a device of this account (or of a friend's account) over a
// control anchor a ladder opened: the cert-link keys (from the BLE link, or
// a certificate key exchange over the anchor), the sealed anchor, the send
// path, the transfer offer and its accept, and the registered sender
// session. A coroutine on the core runtime: its asynchronous steps are the
// host's awaitables, its other host calls return at once.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_seal/transport.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "ports/transfer_event_listener.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/sessions/outbound/cert_kex.hpp"
#include "services/sessions/outbound/kinds.hpp"
#include "services/sessions/outbound/nearby_tasks.hpp"
#include "services/sessions/outbound/offer_accept.hpp"
#include "services/sessions/paths/probe.hpp"
#include "services/sessions/paths/send_path.hpp"
#include "services/sessions/sender/session.hpp"

namespace pn::outbound::same_account {

// What a BLE link's certificate authentication left for the peer.
struct CertLinkMaterial {
  crypto::SecretKey32 shared_secret;
  crypto::PublicKey32 peer_device_pub{};
  std::string peer_tls_cert_fp;
};

// What the send asks of the core, split in two: the key exchange that
// proves the peer, and the session over the sealed anchor. The blocking ones
// block on its runtime.

// The cert-link keys of the peer and the key exchange.
class SameAccountKex {
 public:
  virtual ~SameAccountKex() = default;
  // This device's certificate identity (NoAccount without a certificate).
  virtual Result<KexIdentity> local_identity() = 0;
  // The cert-link keys the control service holds for the peer's BLE link.
  virtual std::optional<CertLinkMaterial> ble_cert_link_keys(const std::string& peer) = 0;
  // The second source of BLE-link cert-link keys.
  virtual std::optional<CertLinkMaterial> ble_link_cert_keys(const std::string& peer) = 0;
  // The certificate key exchange as initiator over the anchor.
  virtual boost::asio::awaitable<Result<CertKexOutcome>> initiate_kex(ControlTransportHandle anchor,
                                                                      const KexIdentity& identity,
                                                                      std::array<std::uint8_t, 16> session_id,
                                                                      KexLane lane) = 0;
  virtual void record_proven_device_account(const std::string& device_id, const std::string& account_id) = 0;
  // The peer's key exchange verified over this LAN anchor: it answered at the
  // anchor's address.
  virtual void answered_on_lan(const std::string& /*device_id*/, const ControlTransportHandle& /*anchor*/) {}
  virtual bool ble_handle_known(const std::string& peer) = 0;
};

// The session over the sealed anchor: its negotiation, its path, its offer
// and the sender session's parts.
class SameAccountSession {
 public:
  virtual ~SameAccountSession() = default;
  // The guidance negotiation of the send; its guided steps go to the listener.
  virtual void begin_negotiation(const std::string& key, std::shared_ptr<TransferEventListener> listener) = 0;
  virtual void end_negotiation(const std::string& key) = 0;
  // This device's LAN control address as "lan-host" candidates.
  virtual std::vector<control::Candidate> own_candidates() = 0;
  // This device's WebRTC candidate material; none where no WebRTC transport runs.
  virtual boost::asio::awaitable<std::optional<control::Candidate>> prepare_webrtc() = 0;
  // The send path; the host adds its prober, clock and switches.
  virtual boost::asio::awaitable<Result<paths::SendPathOutcome>> drive_send_path(paths::SendPathInput input) = 0;
  // The peer Wi-Fi lane of a send to `peer` under the session's key; none:
  // the lane is not offered.
  virtual std::optional<paths::PeerWifiContext> peer_wifi_for(const std::string& /*peer*/,
                                                              paths::ProbeSession /*session*/) {
    return std::nullopt;
  }
  // Mirror events of the session reach the listener; the mirror becomes the peer's.
  virtual void record_peer_mirror(const std::string& peer, const std::string& session_hex,
                                  const std::shared_ptr<control::MirrorEngine>& mirror,
                                  std::shared_ptr<TransferEventListener> listener) = 0;
  virtual void start_send_bridge(const std::shared_ptr<control::MirrorEngine>& mirror, SendBridge bridge) = 0;
  // The offer and the wait for its accept.
  virtual boost::asio::awaitable<Status> offer_and_await_accept(ControlTransportHandle sealed,
                                                                control::SessionHello offer) = 0;
  virtual NearbySessionParts session_parts() = 0;
};

class SameAccountSendHost : public SameAccountKex, public SameAccountSession {};

struct AnchorSendRequest {
  std::string peer;  // 64 lowercase hex
  ControlTransportHandle anchor;
  AnchorClass anchor_class = AnchorClass::Lan;
  std::vector<control::NearbyFileDesc> files;
  std::shared_ptr<TransferEventListener> listener;
  KexLane lane;  // OwnAccount for this account's devices
  std::array<std::uint8_t, 16> session_id{};
  std::shared_ptr<std::atomic<bool>> offer_started;
};

// The key and its receiver-side twin: the same 32 bytes whichever side runs it.
using outbound::derive_cert_link_key;

// The send's negotiation in the guidance registry, its steps to the listener.
void track_negotiation(SameAccountSendHost& host, const std::string& session_hex,
                       std::shared_ptr<TransferEventListener> listener);

// The material of the peer's BLE link, or none (tried in the host's two sources).
std::optional<CertLinkMaterial> ble_cert_link_keys(SameAccountSendHost& host, const std::string& peer);

// The WebRTC preparation completes the input, then the send path runs.
boost::asio::awaitable<Result<paths::SendPathOutcome>> run_send_path(SameAccountSendHost& host,
                                                                     paths::SendPathInput input);

// The seal both ends of a cert-link session use: the frame key from the
// cert-link key alone, the direction from the two device keys.
std::shared_ptr<control_seal::SealedControlTransport> seal_cert_link(ControlTransportHandle raw,
                                                                    const crypto::SecretKey32& key,
                                                                    const crypto::PublicKey32& own_device_pub,
                                                                    const crypto::PublicKey32& peer_device_pub);

boost::asio::awaitable<Result<std::unique_ptr<sessions::SendSessionHandle>>> send_over_anchor(
    SameAccountSendHost& host, AnchorSendRequest request);

}  // namespace pn::outbound::same_account
