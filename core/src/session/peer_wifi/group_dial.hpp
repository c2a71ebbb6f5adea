#pragma once
// The sending device's confirming dial over a formed group: the peer's
// control address dialled from a socket bound to the group's interface (so
// that the dial cannot leave by another route), then the session probe. Over
// an awdl link the peer is the bridge's loopback listener, dialled unbound.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/sessions/paths/probe.hpp"

namespace pn::peer_wifi_service {

// Transport "the group's interface is not up on this device" when no
// interface holds `local`.
boost::asio::awaitable<Result<ControlTransportHandle>> confirm_over_group(paths::ProbeSession session, PeerAddr peer,
                                                                          std::optional<boost::asio::ip::address> local,
                                                                          std::shared_ptr<Clock> clock);

}  // namespace pn::peer_wifi_service
