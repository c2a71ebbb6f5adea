// Fuzzes what the data-plane routes read from a request: the prepare-upload
// JSON body (its reader and the offered-file caps and checks behind it) and
// the upload route's query parameters, from a request head whose target
// carries the input's first line. Beyond crashes: a body that reads writes
// out again to text that reads back to the same value, and a query that
// reads names a session and a file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/record/record.hpp"
#include "transfer/offered_files.hpp"
#include "transports/lan/http.hpp"
#include "transports/lan/server/routes.hpp"

namespace {
namespace http = pn::transports::lan::http;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "data_routes_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto body = pn::record::read<pn::transfer::PrepareUploadBody>(text);
  if (body) {
    const auto written = pn::record::write(*body);
    const auto again = pn::record::read<pn::transfer::PrepareUploadBody>(written);
    require(again.has_value(), "a written body does not read back");
    require(*again == *body, "a body changed on its way through the writer");
    if (pn::transfer::check_prepare_limits(body->files)) (void)pn::transfer::parse_offered_files(body->files);
  }

  const auto eol = text.find_first_of("\r\n");
  const std::string head =
      "POST /api/localsend/v2/upload?" + std::string(text.substr(0, eol)) + " HTTP/1.1\r\nContent-Length: 0";
  if (const auto request = http::parse_request_head(head)) {
    if (const auto q = pn::transports::lan::upload_query(*request))
      require(!q->session_id.empty() && !q->file_id.empty(), "an upload query without a session or a file");
  }
  return 0;
}
