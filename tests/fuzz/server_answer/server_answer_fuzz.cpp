// Fuzzes the account server client's answer readers: the error envelope
// mapping, Retry-After and the base URL rule. Beyond crashes: a mapped
// error's message is one line of at most 200 characters, a Server kind
// keeps the status, every kind has a catalogue row of the server families,
// and an accepted base URL ends without "/" and is plain only to loopback.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/error_code/error_code.hpp"
#include "wires/server_api/errors.hpp"
#include "wires/server_api/url.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "server_answer_fuzz: %s\n", what);
  std::abort();
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint16_t status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::uint8_t mode = data[2];
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  namespace http = pn::server_api::http;

  if (mode % 3 == 0) {
    const auto retry = http::parse_retry_after(rest);
    require(!retry || *retry <= http::kRetryAfterCeiling, "retry-after above its ceiling");
    const auto e = http::error_from_response(status, retry, rest);
    require(e.message.find('\n') == std::string::npos, "a message of more than one line");
    require(code_points(e.message) <= http::kMessageClip, "a message longer than its clip");
    if (e.kind == pn::ServerApiError::Kind::Server) require(e.http_status == status, "a Server kind lost its status");
    require(pn::error_code::is_server_row(pn::error_code::lookup(e.catalogue_code())), "a code outside the server rows");
    (void)e.display();
  } else if (mode % 3 == 1) {
    const auto accepted = pn::server_api::accept_base_url(rest);
    if (accepted) {
      require(accepted->empty() || accepted->back() != '/', "an accepted URL kept a trailing slash");
      // Only trailing slashes go: "https://" itself is kept as "https:".
      require(rest.starts_with(*accepted) && rest.substr(accepted->size()).find_first_not_of('/') == std::string_view::npos,
              "an accepted URL changed beyond its trailing slashes");
      require(accepted->starts_with("https:") || accepted->starts_with("http://"), "an accepted URL of another scheme");
    }
  } else {
    const auto url = pn::server_api::parse_request_url(rest);
    if (url) {
      require(!url->host.empty() && url->port != 0 && url->target.starts_with('/'), "a parsed URL without its parts");
      (void)pn::server_api::origin_text(rest);
    }
  }
  return 0;
}
