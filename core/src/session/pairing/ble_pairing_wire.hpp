#pragma once
// Nearby pairing messages over a BLE link: one message per line of the
// link's raw conn. A line the link's reader already took is handed back as
// the first one the ceremony reads.

#include <memory>
#include <optional>
#include <string>

#include "services/pairing/live/sender.hpp"

namespace pn::wires::ble {
class BleRawConn;
}

namespace pn::nearby_pairing {

std::shared_ptr<pairing::PairingWire> ble_pairing_wire(std::shared_ptr<wires::ble::BleRawConn> raw,
                                                       std::optional<std::string> first_line);

}  // namespace pn::nearby_pairing
