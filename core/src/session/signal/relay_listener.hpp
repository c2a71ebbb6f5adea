#pragma once
// The server receive listener: one task per peer and relay transport. It
// remembers the peer's latest seal-salt advert, hands a `candidates` message
// to the nearby receive driver (with that advert) and a `session-hello` to
// the same-account one, ignores every other kind, and keeps listening after
// any failure but the closed relay wire. A driver gets a lease on the wire
// that counts as kept past its session and is released when it ends, so
// what it left reading takes none of the peer's later lines.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ports/session_owner.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::signal_service {

boost::asio::awaitable<void> serve_relay_peer(std::weak_ptr<SessionOwner> owner, std::string peer,
                                              ControlTransportHandle transport);

}  // namespace pn::signal_service
