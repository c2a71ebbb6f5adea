#pragma once
// One accepted data-plane connection: the TLS handshake as server, then
// requests one after another through the hand-written reader, each routed
// and answered, until the peer or a limit ends it. A reader failure closes
// the connection without an answer; nothing is reported to the starter.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transports/lan/server/context.hpp"

namespace pn::transports::lan {

using tcp = boost::asio::ip::tcp;

boost::asio::awaitable<void> serve_lan_connection(tcp::socket socket, tcp::endpoint peer,
                                                  std::shared_ptr<ServerContext> ctx,
                                                  std::shared_ptr<ConnectionSlot> slot);

}  // namespace pn::transports::lan
