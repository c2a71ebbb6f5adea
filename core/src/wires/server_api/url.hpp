#pragma once
// The account server's address: which base URLs may be used at all
// (https://, or plain http:// only to this machine), and the pieces of a
// request URL the HTTPS client connects with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/pn_error.hpp"

namespace pn::server_api {

// The base URL with every trailing "/" removed, or Protocol with the refusal.
Result<std::string> accept_base_url(std::string_view base_url);

// The host of an http:// URL's authority (user name dropped, brackets of an
// IPv6 literal removed).
std::string authority_host(std::string_view authority);

// "localhost", 127.x.x.x or ::1.
bool is_loopback_host(std::string_view host);

struct RequestUrl {
  bool tls = false;
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  // "https://host", ":port" only when not the scheme's default.
  std::string origin() const;
};

// An http:// or https:// URL; nothing when it has no usable host or port.
std::optional<RequestUrl> parse_request_url(std::string_view url);

// The origin of a URL as error texts show it; "null" when it has none.
std::string origin_text(std::string_view url);

}  // namespace pn::server_api
