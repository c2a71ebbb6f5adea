#pragma once
// The direct Wi-Fi link on the send path: once the pick left peer-wifi, form
// the link in the elected role through the peer Wi-Fi service and confirm
// over it that the receiver's data plane answers. The service does the heavy
// lifting; this unit fixes the order, the group probe's limit and the texts.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/path_messages.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/control/engine/mirror.hpp"
#include "services/peer_wifi/lanes.hpp"

namespace pn::paths {

inline constexpr std::chrono::milliseconds kGroupProbeLimit{6'000};

// What the send path needs of the peer Wi-Fi service's formation, in the
// order it calls it. Every failure is the service's refusal text.
class DirectLinkFormation {
 public:
  virtual ~DirectLinkFormation() = default;
  // Refuses when a group is already held or the peer is in quarantine.
  virtual Status begin_formation(const std::string& session_id, const control::PeerWifiCapsAdv& local,
                                 const control::PeerWifiCapsAdv& peer) = 0;
  // Counts the attempt in its role and records its start.
  virtual void start_attempt(const std::string& session_id, peer_wifi::ElectedLane role) = 0;
  // Host: group up, credentials on the wire, the joiner's address on the group.
  virtual boost::asio::awaitable<Result<PeerAddr>> host(const std::string& session_id, ControlTransportHandle wire) = 0;
  // Join: the host's credentials, association, the host's group address.
  virtual boost::asio::awaitable<Result<PeerAddr>> join(const std::string& session_id, ControlTransportHandle wire) = 0;
  virtual bool has_awdl_bridge() = 0;
  // Adopts the awdl link with both tokens and opens the dialing bridge; the
  // address its confirming dial goes to (the bridge's control listener).
  virtual boost::asio::awaitable<Result<PeerAddr>> adopt_awdl(const std::string& session_id) = 0;
  // The bridge's data listener once adopted: where the data plane is reached.
  virtual std::optional<PeerAddr> bridged_data_addr(const std::string& /*session_id*/) { return std::nullopt; }
  // Without a bridge: records the outcome for the session's Awdl link key and
  // releases expired groups.
  virtual void record_unbridged_awdl(const std::string& session_id) = 0;
  // Dials the address (port 53317) on the group and runs the probe handshake.
  virtual boost::asio::awaitable<std::optional<ControlTransportHandle>> probe_group_peer(PeerAddr addr) = 0;
  // Counts the formed or failed attempt and logs a failure.
  virtual void finish_formation(const std::string& session_id, bool formed) = 0;
  // The hold that keeps a formed group up; dropping it releases the group.
  virtual std::shared_ptr<void> take_group_hold(const std::string& session_id) = 0;
  // The "failed" forming notice, best effort.
  virtual boost::asio::awaitable<void> send_failed_notice(const std::string& session_id, ControlTransportHandle wire) = 0;
};

// What the caller hands over when it can do peer Wi-Fi at all.
struct PeerWifiContext {
  std::string peer_device_id;
  std::string local_device_id;
  std::shared_ptr<DirectLinkFormation> service;
  // This device's current record; the advertised one by default.
  std::function<control::PeerWifiCapsAdv()> local_caps;
  // Asks the user for the direct link for this transfer in the elected role;
  // none means "not granted".
  std::function<boost::asio::awaitable<bool>(std::string session_id, peer_wifi::ElectedLane role)> await_consent;
};

struct FormedDirectLink {
  PeerAddr data_addr;
  std::shared_ptr<control::MirrorEngine> mirror;
  std::shared_ptr<void> group_hold;
  peer_wifi::ElectedLane role = peer_wifi::ElectedLane::Host;
};

struct DirectLinkInput {
  std::string session_id;
  ControlWireKind anchor_class = ControlWireKind::Lan;
  ControlTransportHandle wire;  // the formation's lines (sealed when the caller sealed it)
  // The anchor as it was opened: the first wire of the formed link's mirror,
  // which the caller then seals whole. Unset: `wire` is that first wire.
  ControlTransportHandle anchor;
  std::optional<PeerWifiContext> context;
  control::PeerWifiCapsAdv local_caps;
  control::PeerWifiCapsAdv peer_caps;
  peer_wifi::ElectedLane role = peer_wifi::ElectedLane::Host;
  std::shared_ptr<Clock> clock;
};

boost::asio::awaitable<Result<FormedDirectLink>> form_direct_link(DirectLinkInput input);

}  // namespace pn::paths
