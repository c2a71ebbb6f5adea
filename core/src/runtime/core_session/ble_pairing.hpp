#pragma once
// Nearby pairing over a BLE link: both sides, and what a verified pairing
// makes of the link.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "services/pairing/live/sender.hpp"

namespace pn {
class CoreSession;
}
namespace pn::wires::ble {
class BleRawConn;
}
namespace pn::pairing {
class PairingWire;
}

namespace pn::core_session {

// The pairing lines of one conn; `first_line` is handed to the first receive.
std::shared_ptr<pairing::PairingWire> ble_pairing_wire(std::shared_ptr<wires::ble::BleRawConn> raw,
                                                       std::optional<std::string> first_line);
// Dials the address for the session; the run starts when the link is up.
Result<std::string> start_pairing_over_ble(CoreSession& s, const std::string& address, pairing::SendingSession session);
void pairing_link_up(const std::shared_ptr<CoreSession>& s, const std::string& pairing_id, const std::string& conn);
void pairing_dial_failed(const std::string& pairing_id);
// A sending run that ended without a pairing gives its link back: a proven
// link to a known peer is listened to again, any other is torn down.
void release_pairing_link(CoreSession& s, const std::string& conn);
// The peer's first pairing line on a conn: the receiving side.
boost::asio::awaitable<Status> receive_pairing_over_ble(std::shared_ptr<CoreSession> s, std::string conn,
                                                        std::shared_ptr<wires::ble::BleRawConn> raw, std::string line);
// A verified pairing on the conn: the peer's link, proven, listened to.
void pairing_verified_on_link(CoreSession& s, const std::string& conn, const std::string& peer_id);

}  // namespace pn::core_session
