#pragma once
// A friend device's LAN control address as its sighting carries it: an IPv4
// or a bracketed IPv6 address and a port, nothing else.

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace pn::friends {

// "a.b.c.d:port" or "[v6]:port" (a zone allowed); nothing for any other text.
std::optional<boost::asio::ip::tcp::endpoint> parse_control_addr(std::string_view text);

}  // namespace pn::friends
