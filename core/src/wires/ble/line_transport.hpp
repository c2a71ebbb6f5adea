#pragma once
// The lines of one BLE conn as a control transport, for the services that
// speak ControlTransport (pair-state, the mirror engines, the receive side).

#include <memory>

#include "ports/transports/control_transport.hpp"

namespace pn::wires::ble {

class BleRawConn;

ControlTransportHandle line_transport(std::shared_ptr<BleRawConn> raw);

}  // namespace pn::wires::ble
