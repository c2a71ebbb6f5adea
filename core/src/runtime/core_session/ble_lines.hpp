#pragma once
// The lines of a kept BLE link that the core session serves: the certless
// session-hello of a paired sender (plain, or opened from a sealed carrier),
// sealed carriers, and the candidates of an inbound session.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn {
class CoreSession;
}

namespace pn::wires::ble {
class BleRawConn;
}

namespace pn::core_session {

// `reply`: where the answer goes (the sealed channel of a sealed hello);
// without it the answer is a plain line on the conn.
boost::asio::awaitable<Status> ble_session_hello(std::shared_ptr<CoreSession> s, std::string conn,
                                                 std::shared_ptr<wires::ble::BleRawConn> raw, std::string line,
                                                 ControlTransportHandle reply);
boost::asio::awaitable<Status> ble_sealed_line(std::shared_ptr<CoreSession> s, std::string conn, std::string peer,
                                               std::shared_ptr<wires::ble::BleRawConn> raw, std::string frame,
                                               bool authenticated);
boost::asio::awaitable<Status> ble_candidates(std::shared_ptr<CoreSession> s, std::string conn, std::string peer,
                                              std::shared_ptr<wires::ble::BleRawConn> raw, ControlMessage line);

}  // namespace pn::core_session
