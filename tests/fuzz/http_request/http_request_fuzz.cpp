// Fuzzes the data-plane server's request reader. The input is what a peer
// sends on one connection: requests back to back, each head ending at its
// blank line and cut, as the connection cuts it, at the header limit; each
// head goes through parse_request_head and its body is framed by the
// Content-Length it gave. Beyond crashes: a failure is InvalidArgument with
// one of the four texts, a read request has a method and a target without
// white space, a path without "?", and query values that are UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/record/text.hpp"
#include "transports/lan/http.hpp"

namespace {
namespace http = pn::transports::lan::http;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "http_request_fuzz: %s\n", what);
  std::abort();
}

bool has_space(std::string_view s) { return s.find_first_of(" \t\r\n\f\v") != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  for (int n = 0; n < 64 && at < all.size(); ++n) {
    const std::string_view rest = all.substr(at);
    const auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos || end > http::kMaxHeaderBytes + 3) break;
    const auto req = http::parse_request_head(rest.substr(0, end));
    if (!req) {
      require(req.error().kind() == pn::ErrorKind::InvalidArgument, "a head refused with another kind");
      const auto& text = req.error().message();
      require(text == "utf8" || text == "no request line" || text == "no method" || text == "no target",
              "a head refused with another text");
      break;
    }
    require(!req->method.empty() && !has_space(req->method), "a method with white space");
    require(!has_space(req->path), "a target with white space");
    require(req->path.find('?') == std::string::npos, "a path holding its query");
    require(req->body.empty(), "a body read from the head");
    for (const auto& [key, value] : req->query) require(pn::record::valid_utf8(value), "a query value that is not UTF-8");
    std::size_t body_at = end + 4;
    if (!http::is_stream_route(req->method, req->path) && req->content_length > http::kMaxBodyBytes) break;
    const auto available = rest.size() - body_at;
    const auto body = req->content_length < available ? static_cast<std::size_t>(req->content_length) : available;
    at += body_at + body;
  }

  // The pieces on their own.
  for (const auto& [key, value] : http::parse_query(all)) {
    require(key.find('&') == std::string::npos, "a query key holding a separator");
    require(pn::record::valid_utf8(value), "a query value that is not UTF-8");
  }
  require(pn::record::valid_utf8(http::percent_decode(all)), "a decoded text that is not UTF-8");
  const auto length = http::parse_length(all);
  if (length != 0) {
    std::string_view digits = all;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    require(digits.find_first_not_of("0123456789") == std::string_view::npos, "a length read from a non-number");
    require(http::parse_length(std::to_string(length)) == length, "a length that does not read back");
  }
  return 0;
}
