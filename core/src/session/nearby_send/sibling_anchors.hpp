#pragma once
// Nearby send's dial of a device of this account, as the exchanges that
// talk to a sibling over its control anchor reach it; and which sessions are
// this device's own sends, as the receive paths ask it.

#include <string>

#include "domain/pn_error.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::nearby_send {

class SiblingAnchors {
 public:
  virtual ~SiblingAnchors() = default;
  // Blocking. The sibling's LAN control anchor (NoCertKexResponder when none opens).
  virtual Result<ControlTransportHandle> dial_sibling_anchor(const std::string& peer) = 0;
  // Blocking. Its LAN anchor, else its Bluetooth LE link, else the
  // signalling relay to it: the last failure when none opens.
  virtual Result<ControlTransportHandle> dial_sibling_any(const std::string& peer) = 0;
};

class OutboundSends {
 public:
  virtual ~OutboundSends() = default;
  // A send of this device whose driver runs under this session id.
  virtual bool is_active_outbound_send(const std::string& session_id) = 0;
};

}  // namespace pn::nearby_send
