/*
 * Splits http and https URLs by hand, both to decide whether a base URL may be used and to give
 * the parts a connection needs. The authority is cut off first, then any user name, then the host
 * is separated from its port. The loopback check and parse_request_url() follow the same steps, so
 * for a URL the parser accepts both see the same host; a change to one must be made to the other.
 */
#include "wires/server_api/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace pn::server_api {
namespace {

std::string_view authority_of(std::string_view after_scheme) {
  return after_scheme.substr(0, after_scheme.find_first_of("/?#"));
}

}  // namespace

std::string authority_host(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.starts_with('[')) {
    authority.remove_prefix(1);
    return std::string(authority.substr(0, authority.find(']')));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

Result<std::string> accept_base_url(std::string_view base_url) {
  if (!base_url.starts_with("https://")) {
    if (!base_url.starts_with("http://"))
      return fail(ErrorKind::Protocol, "server_api: url scheme must be https:// (http:// only to loopback): {}",
                  base_url);
    if (!is_loopback_host(authority_host(authority_of(base_url.substr(7)))))
      return fail(ErrorKind::Protocol,
                  "server_api: refusing plaintext http:// to a non-loopback host; use https:// ({})", base_url);
  }
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string RequestUrl::origin() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::uint16_t default_port = tls ? 443 : 80;
  if (port == default_port) return fmt::format("{}://{}", tls ? "https" : "http", h);
  return fmt::format("{}://{}:{}", tls ? "https" : "http", h, port);
}

std::optional<RequestUrl> parse_request_url(std::string_view url) {
  RequestUrl out;
  std::string_view rest;
  if (url.starts_with("https://")) {
    out.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  std::string_view authority = authority_of(rest);
  std::string_view target = rest.substr(authority.size());
  // A fragment is not part of what an HTTP request sends.
  if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  out.port = out.tls ? 443 : 80;
  // An empty port, as in "host:", keeps the scheme's default.
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The end check refuses trailing text such as "80x"; a number too large for unsigned sets ec.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  out.target = target.empty() ? "/" : std::string(target);
  if (out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

std::string origin_text(std::string_view url) {
  const auto parsed = parse_request_url(url);
  return parsed ? parsed->origin() : "null";
}

}  // namespace pn::server_api
