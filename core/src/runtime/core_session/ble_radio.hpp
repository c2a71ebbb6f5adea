#pragma once
// The session's BLE radio slot: the control wire's plane built around the
// registered radio, and the listener the radio reports to.

#include <memory>

#include "ports/ble_radio.hpp"
#include "ports/ble_radio_listener.hpp"

namespace pn {

class CoreSession;
namespace wires::ble {
class BleControlService;
}

// Installs an empty plane around the radio, replacing an earlier one.
void set_ble_radio(CoreSession& session, std::shared_ptr<BleRadio> radio);

// The registered radio, if any.
std::shared_ptr<BleRadio> registered_ble_radio(CoreSession& session);

// Where the radio's reports go; it holds the control wire weakly.
std::shared_ptr<BleRadioListener> ble_radio_listener(CoreSession& session);

// The control wire's service with this session as its host (the open builds it).
std::shared_ptr<wires::ble::BleControlService> make_ble_control(const std::shared_ptr<CoreSession>& session);

}  // namespace pn
