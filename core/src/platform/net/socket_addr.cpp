/*
 * Splits an address text into host and port by its brackets or its single colon, checks the port
 * by hand and leaves the host to Asio; the writer produces the same form.
 */
#include "platform/net/socket_addr.hpp"

#include <string>

#include <boost/asio/ip/address.hpp>

namespace pn::platform::net {

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text, Zones zones) {
  const bool bracketed = text.starts_with('[');
  std::string_view host;
  std::string_view port;
  if (bracketed) {
    const auto close = text.find(']');
    // In "[::1]:80" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits at most keep the sum below within 99999, so it cannot overflow before the range
  // test. Leading zeros pass: "00080" is 80.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  // Refused whether or not this host has an interface of that name (an
  // unknown one would read as no zone at all).
  if (zones == Zones::Refused && host.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(host), ec);
  // A host name fails to parse, and a bracketed IPv4 address fails the family comparison.
  if (ec || ip.is_v6() != bracketed) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(ip, static_cast<std::uint16_t>(value));
}

std::string socket_addr_text(const boost::asio::ip::tcp::endpoint& addr) {
  const auto ip = addr.address();
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(addr.port());
  return ip.to_string() + ":" + std::to_string(addr.port());
}

}  // namespace pn::platform::net
