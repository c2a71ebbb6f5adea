#pragma once
// The session's BLE radio slot: the plane built around the registered radio,
// held as the session's BleRouter behind "ble lock".

#include <memory>

#include "ports/ble_radio.hpp"

namespace pn {

class CoreSession;

// Installs an empty plane around the radio, replacing an earlier one.
void set_ble_radio(CoreSession& session, std::shared_ptr<BleRadio> radio);

// The registered radio, if any.
std::shared_ptr<BleRadio> registered_ble_radio(CoreSession& session);

}  // namespace pn
