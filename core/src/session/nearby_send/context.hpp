#pragma once
// What the nearby send service asks of the program: the wire side of a send
// (identity, seal, path, handshake, the session's parts), the anchor ladder
// over the device's rungs and the books of a finished run. Who a device is
// and where it is are asked of the peers service.

#include <memory>
#include <optional>
#include <string>

#include "domain/pn_error.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "services/sessions/outbound/ladder.hpp"
#include "services/sessions/outbound/nearby_send.hpp"
#include "services/sessions/sender/start.hpp"

namespace pn::nearby_send {

class NearbySendService;

class NearbySendContext {
 public:
  virtual ~NearbySendContext() = default;
  virtual Clock& clock() = 0;
  virtual SafeRuntime& runtime() = 0;

  // The label of a quick share with it that ended ("" when it had none).
  virtual std::optional<std::string> ended_quick_share(const std::string& device_id) = 0;

  // The wire side of one send the driver runs, holding what it uses until
  // dropped; nothing once the program closes.
  virtual std::shared_ptr<outbound::NearbySendWire> wire() = 0;
  // The anchor ladder of one send; without a pairing the peer is a device
  // of this account. Its sends come back through the service.
  virtual std::unique_ptr<outbound::LadderHost> ladder_host(NearbySendService& service,
                                                            std::optional<outbound::NearbyPairing> pairing) = 0;
  // Blocking: a parked send's retry dials the peer's LAN anchor.
  virtual Result<outbound::ControlAnchor> dial_lan_anchor(const std::string& peer) = 0;
  // A relay anchor whose peer is offline: its relay presence goes.
  virtual void peer_offline(const std::string& peer) = 0;
  // The history and standing a finished run is booked by.
  virtual std::shared_ptr<sessions::SendBookkeeping> books() = 0;
  virtual std::shared_ptr<sessions::PeerStanding> standing() = 0;
};

}  // namespace pn::nearby_send
