#pragma once
// The lines of one BLE conn as a control transport, for the services that
// speak ControlTransport (pair-state, the mirror engines, the receive side).

#include <memory>

#include "ports/transports/control_transport.hpp"

namespace pn::wires::ble {

class BleRawConn;

// `hold`: kept as long as the transport lives (a send's lease on the lines).
ControlTransportHandle line_transport(std::shared_ptr<BleRawConn> raw, std::shared_ptr<void> hold = nullptr);

}  // namespace pn::wires::ble
