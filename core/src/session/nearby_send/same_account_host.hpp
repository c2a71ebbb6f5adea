/*
 * Declares the host through which the shared same-account send logic reaches this device. It keeps
 * one hold on the send side for its own lookups and gives a second to the wire it owns, so both
 * work on the same side. The service is only borrowed, for building the session's parts. A
 * negotiation opened with begin_negotiation() is closed by end_negotiation() under the same key.
 */
#pragma once
// A send to a device of this account over an anchor the ladder opened: this
// device's certificate identity, the BLE link's cert-link keys, the key
// exchange, the send path and the offer, over the wire side of the send.

#include <memory>
#include <optional>
#include <string>

#include "services/sessions/outbound/same_account_send.hpp"
#include "session/nearby_send/send_wire.hpp"

namespace pn::nearby_send {

// A forward declaration is enough here, as the class stores just a reference; the source file
// includes the full definition to call session_parts().
class NearbySendService;

class SameAccountSend final : public outbound::same_account::SameAccountSendHost {
 public:
  // Members are initialised in the order they are declared, not as listed here: `side_` copies the
  // hold first, then `send_` takes it by move. Declaring `send_` above `side_` would leave `side_`
  // copying a hold that was already moved from.
  SameAccountSend(SendHold side, NearbySendService& service)
      : side_(side), service_(service), send_(std::move(side)) {}

  void begin_negotiation(const std::string& key, std::shared_ptr<TransferEventListener> listener) override;
  void end_negotiation(const std::string& key) override { send_.end_negotiation(key); }
  Result<outbound::KexIdentity> local_identity() override;
  std::optional<outbound::same_account::CertLinkMaterial> ble_cert_link_keys(const std::string& peer) override;
  std::optional<outbound::same_account::CertLinkMaterial> ble_link_cert_keys(const std::string& peer) override;
  boost::asio::awaitable<Result<outbound::CertKexOutcome>> initiate_kex(ControlTransportHandle anchor,
                                                                        const outbound::KexIdentity& identity,
                                                                        std::array<std::uint8_t, 16> session_id,
                                                                        outbound::KexLane lane) override;
  void record_proven_device_account(const std::string& device_id, const std::string& account_id) override;
  void answered_on_lan(const std::string& device_id, const ControlTransportHandle& anchor) override;
  bool ble_handle_known(const std::string& peer) override { return send_.ble_handle_known(peer); }
  std::vector<control::Candidate> own_candidates() override { return send_.own_candidates(); }
  boost::asio::awaitable<std::optional<control::Candidate>> prepare_webrtc() override;
  boost::asio::awaitable<Result<paths::SendPathOutcome>> drive_send_path(paths::SendPathInput input) override;
  std::optional<paths::PeerWifiContext> peer_wifi_for(const std::string& peer, paths::ProbeSession session) override;
  void record_peer_mirror(const std::string& peer, const std::string& key,
                          const std::shared_ptr<control::MirrorEngine>& mirror,
                          std::shared_ptr<TransferEventListener> listener) override;
  void start_send_bridge(const std::shared_ptr<control::MirrorEngine>& mirror, outbound::SendBridge bridge) override;
  boost::asio::awaitable<Status> offer_and_await_accept(ControlTransportHandle sealed,
                                                        control::SessionHello offer) override;
  outbound::NearbySessionParts session_parts() override;

 private:
  const SendHold side_;
  // Borrowed, not owned: the service has to outlive this host, since session_parts() calls into
  // it.
  NearbySendService& service_;
  // session_parts() passes this member to the service by reference, so whatever keeps that
  // reference must not be used after this host is gone.
  SendWire send_;
};

}  // namespace pn::nearby_send
