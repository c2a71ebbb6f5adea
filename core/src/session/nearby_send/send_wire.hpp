/*
 * Implements the interface through which the outbound nearby send reaches the program, on top of a
 * single member, `side_`. A caller opens a negotiation under a key, records the control lane under
 * it and ends it with the same key. The awaitable methods are coroutines that use the object while
 * suspended, so it must stay alive until they finish. The sender session is then built from what
 * session_parts returns.
 */
#pragma once
// The wire side of one send: this device's nearby identity, the guidance
// negotiation in the session's registry, the seal, the send path, the
// handshake and the sender session's parts.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/sessions/outbound/nearby_send.hpp"
#include "session/nearby_send/send_side.hpp"

namespace pn::nearby_send {

class SendWire final : public outbound::NearbySendWire {
 public:
  // Expects a hold whose `side` is set: the methods dereference it without testing for null, so
  // the check for a closing program belongs before construction.
  explicit SendWire(SendHold side) : side_(std::move(side)) {}

  Result<outbound::LocalNearbyIdentity> nearby_identity() override;
  Result<outbound::SessionId> random_session_id() override;
  void begin_negotiation(const std::string& key, std::optional<std::string> label,
                         std::shared_ptr<TransferEventListener> listener) override;
  void end_negotiation(const std::string& key) override;
  void record_control_lane(const std::string& key, outbound::AnchorClass cls) override;
  std::vector<control::Candidate> own_candidates() override;
  bool ble_handle_known(const std::string& peer) override;
  void accept_ble_salt_advert(const std::string& peer) override;
  ControlTransportHandle seal_for_peer(const std::string& peer, const outbound::PairingKeys& keys,
                                       ControlTransportHandle inner) override;
  boost::asio::awaitable<Result<paths::SendPathOutcome>> run_send_path(paths::SendPathInput input) override;
  boost::asio::awaitable<std::optional<control::Candidate>> webrtc_candidate() override;
  std::optional<paths::PeerWifiContext> peer_wifi_for(const std::string& peer, paths::ProbeSession session) override;
  bool is_unpair_guarded(const std::string& peer) override;
  PnError unpaired_peer_error(const std::string& peer) override;
  void accept_salt_advert(const std::string& peer, const control::SealSaltAdv& advert) override;
  void record_peer_mirror(const std::string& peer, const std::string& key,
                          const std::shared_ptr<control::MirrorEngine>& mirror,
                          std::shared_ptr<TransferEventListener> listener) override;
  void start_send_bridge(const std::shared_ptr<control::MirrorEngine>& mirror, outbound::SendBridge bridge) override;
  // Returns after the NACK has been processed, which may write the pairing's stores, so it can
  // take as long as that work does.
  outbound::UnknownPeerVerdict unknown_peer(const std::string& peer, const std::optional<std::string>& ble_id) override;
  boost::asio::awaitable<Status> send_hello(ControlTransportHandle wire, control::SessionHello hello) override;
  boost::asio::awaitable<Result<std::string>> await_ack(ControlTransportHandle wire, outbound::PairingKeys keys,
                                                        outbound::SessionId sid) override;
  outbound::NearbySessionParts session_parts() override;

 private:
  // Shares ownership of the side and of `program` for the wire's whole life; being const, it
  // cannot be swapped or released while a coroutine uses it.
  const SendHold side_;
};

}  // namespace pn::nearby_send
