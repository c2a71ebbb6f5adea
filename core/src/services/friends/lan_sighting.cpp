#include "services/friends/lan_sighting.hpp"

#include <charconv>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace pn::friends {

std::optional<boost::asio::ip::tcp::endpoint> parse_control_addr(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // A bare IPv6 address has more than one colon and no brackets to say where its port is.
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  unsigned n = 0;
  std::from_chars(port.data(), port.data() + port.size(), n);
  if (n > 65535) return std::nullopt;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() != text.starts_with('[')) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(addr, static_cast<std::uint16_t>(n));
}

}  // namespace pn::friends
