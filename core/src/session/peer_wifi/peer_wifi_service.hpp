#pragma once
// The peer Wi-Fi service of the core session: forms the direct Wi-Fi group
// of one transfer in the role both devices elected, over the transfer's
// sealed control anchor. The sending device's path selection drives it
// through a per-transfer DirectLinkFormation and asks its user first; the
// receiving device serves the elected group from its receive driver, asking
// its user within the formation, and keeps the group until the session ends.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "services/peer_wifi/formation.hpp"
#include "services/sessions/paths/direct_link.hpp"
#include "session/peer_wifi/context.hpp"

namespace pn::peer_wifi_service {

class PeerWifiService : public std::enable_shared_from_this<PeerWifiService> {
 public:
  explicit PeerWifiService(std::shared_ptr<PeerWifiServiceContext> context,
                           peer_wifi::Formation& formation = peer_wifi::Formation::process());
  PeerWifiService(const PeerWifiService&) = delete;
  PeerWifiService& operator=(const PeerWifiService&) = delete;

  // No verb forms a group before start() or after async_stop(); a group
  // already held stays with its transfer.
  void start();
  void async_stop();
  bool running() const { return running_.load(); }

  // The sending device: the formation of one transfer with `peer_id`,
  // confirmed under the transfer's session key.
  std::shared_ptr<paths::DirectLinkFormation> send_formation(const std::string& peer_id, paths::ProbeSession session);
  // All the send path needs for a peer Wi-Fi lane with `peer_id`.
  paths::PeerWifiContext send_context(const std::string& peer_id, paths::ProbeSession session);
  // The sending device's own consent, asked during its path selection.
  boost::asio::awaitable<bool> sender_consent(std::string peer_id, std::string session_id, peer_wifi::ElectedLane lane);

  // The receiving device, once the sender's capability record came: elects,
  // asks its user, runs its role and returns the held group (kept under the
  // session id until the session ends). The refusal or failure otherwise.
  // `own_token` is the adoption token of the record this device advertised
  // for the session (none: its record carries none).
  boost::asio::awaitable<Result<std::shared_ptr<peer_wifi::GroupHold>>> serve_elected_group(
      std::string peer_id, std::string session_id, ControlTransportHandle wire, control::PeerWifiCapsAdv peer_caps,
      std::optional<std::string> own_token = std::nullopt);

  PeerWifiServiceContext& context() { return *context_; }
  peer_wifi::Formation& formation() { return formation_; }

 private:
  const std::shared_ptr<PeerWifiServiceContext> context_;
  peer_wifi::Formation& formation_;
  std::atomic<bool> running_{false};
};

}  // namespace pn::peer_wifi_service
