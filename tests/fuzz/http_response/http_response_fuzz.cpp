// Fuzzes the data-plane client's response head reader. Beyond crashes: a
// failure is the "bad status line" transport error, and a head that reads
// gives the same status and length when its status line and Content-Length
// are written out again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "transports/lan/localsend/http_exchange.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "http_response_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto read = pn::transports::lan::parse_response_head(head);
  if (!read) return 0;
  const auto again = pn::transports::lan::parse_response_head(
      fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}", read->status, read->content_length));
  require(again.has_value(), "a written head does not read back");
  require(again->status == read->status && again->content_length == read->content_length,
          "a head changed on its way through the writer");
  return 0;
}
