#include "wires/signal/url.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace pn::signalling {

namespace {

constexpr std::string_view kWss = "wss://";
constexpr std::string_view kWs = "ws://";

// The authority: up to the first "/", "?" or "#".
std::string_view authority_of(std::string_view rest) {
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The host of an authority: user information dropped, the brackets of an
// IPv6 literal removed; `port` gets what follows the host's ":" (empty when none).
std::string_view host_of(std::string_view authority, std::string_view* port = nullptr) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view after;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    after = close == std::string_view::npos ? std::string_view{} : authority.substr(close + 1);
    if (after.starts_with(':')) after.remove_prefix(1);
    else after = {};
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
  }
  if (port) *port = after;
  return host;
}

bool loopback(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) return v4.to_bytes()[0] == 127;
  const auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
  return !ec && v6.is_loopback();
}

}  // namespace

Status check_url(std::string_view url) {
  if (url.starts_with(kWss)) return {};
  if (!url.starts_with(kWs))
    return fail(ErrorKind::Protocol, "signal: url scheme must be wss:// (ws:// only to loopback): {}", url);
  if (!loopback(host_of(authority_of(url.substr(kWs.size())))))
    return fail(ErrorKind::Protocol, "signal: refusing plaintext ws:// to a non-loopback host; use wss:// ({})", url);
  return {};
}

std::optional<WsTarget> parse_target(std::string_view url) {
  WsTarget t;
  if (url.starts_with(kWss)) {
    t.tls = true;
    url.remove_prefix(kWss.size());
  } else if (url.starts_with(kWs)) {
    url.remove_prefix(kWs.size());
  } else {
    return std::nullopt;
  }
  const std::string_view authority = authority_of(url);
  std::string_view port;
  t.host = std::string(host_of(authority, &port));
  if (t.host.empty()) return std::nullopt;
  t.port = t.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    t.port = static_cast<std::uint16_t>(value);
  }
  std::string_view rest = url.substr(authority.size());
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  t.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return t;
}

}  // namespace pn::signalling
