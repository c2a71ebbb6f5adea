#pragma once
// The one reader of "host:port" texts (a sighting's control address, a
// quick-share link's addresses, a session's candidates): an IPv4 address, or
// an IPv6 one in brackets, then a colon and the port; and the writer of the
// same form.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace pn::platform::net {

// Whether an IPv6 address may carry a zone ("[fe80::1%eth0]:5").
enum class Zones { Refused, Allowed };

// "a.b.c.d:port" or "[v6]:port", the port 1 to 5 decimal digits, at most
// 65535. Nothing for a bare IPv6 address (its last group could be a port), a
// bracketed IPv4 one, a host name, a missing port, or a port with a sign, a
// space or any other character.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text, Zones zones = Zones::Refused);

// "a.b.c.d:port", or "[v6]:port" with its zone when it has one: the text
// parse_socket_addr reads back (zones allowed).
std::string socket_addr_text(const boost::asio::ip::tcp::endpoint& addr);

}  // namespace pn::platform::net
