#pragma once
// The lines of a kept BLE link that the core session serves: the certless
// session-hello of a paired sender (plain, or opened from a sealed carrier),
// sealed carriers, and the candidates of an inbound session.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/control/service.hpp"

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
// The keys of the certificate link a conn carries to a peer holding no
// pairing: the conn is the peer's remembered handle and authenticated.
std::optional<control::CertLinkKeys> cert_link_route(CoreSession& s, const std::string& peer, const std::string& conn);
// A peer's candidates: over its certificate link's route when it has one,
// otherwise to the nearby receive driver.
boost::asio::awaitable<Status> ble_candidates(std::shared_ptr<CoreSession> s, std::string conn, std::string peer,
                                              std::shared_ptr<wires::ble::BleRawConn> raw, ControlMessage line);

}  // namespace pn::core_session
