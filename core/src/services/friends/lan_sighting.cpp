/*
 * Parses through the platform's socket address parser, with zones allowed for scoped IPv6
 * addresses.
 */
#include "services/friends/lan_sighting.hpp"

#include "platform/net/socket_addr.hpp"

namespace pn::friends {

std::optional<boost::asio::ip::tcp::endpoint> parse_control_addr(std::string_view text) {
  return platform::net::parse_socket_addr(text, platform::net::Zones::Allowed);
}

}  // namespace pn::friends
