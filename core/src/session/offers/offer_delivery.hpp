#pragma once
// How offer messages (and read receipts) reach a device: over the LAN when
// an address is on record, and through the relay server.

#include <memory>
#include <string>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "session/peers/peers.hpp"

namespace pn {

// The route of an offer message to a device through the relay server.
class RelayAnchor {
 public:
  virtual ~RelayAnchor() = default;
};

class OfferDelivery {
 public:
  virtual ~OfferDelivery() = default;
  // With a LAN control address on record for the device, pushes the message
  // over LAN on a thread of its own and returns true; otherwise logs its
  // skip line and returns false.
  virtual bool lan_push(const std::string& device_id, const AccountRelation& relation,
                        const ControlMessage& message) = 0;
  // The device's relay anchor, opened on demand within its deadline; none
  // when the device cannot be reached that way.
  virtual std::shared_ptr<RelayAnchor> relay_anchor(const std::string& device_id) = 0;
  // Checks the peer's identity on the anchor, then sends the message.
  virtual Status anchor_push(const std::string& device_id, const AccountRelation& relation,
                             const ControlMessage& message, std::shared_ptr<RelayAnchor> anchor) = 0;
};

}  // namespace pn
