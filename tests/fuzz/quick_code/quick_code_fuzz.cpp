// Fuzzes the quick-code line reader and the seeker's check of an offer.
// Beyond crashes: a failure is Protocol, and a line that reads encodes to a
// line that reads back and encodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "services/quick_share/code.hpp"
#include "services/quick_share/link.hpp"

namespace {
namespace qs = pn::quick_share;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "quick_code_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto read = qs::decode_quick_code(line);
  const auto offer = qs::verify_offer(line, "123456");
  if (offer) require(read.has_value(), "an offer verified from a line that does not read");
  if (!read) {
    require(read.error().kind() == pn::ErrorKind::Protocol, "a read failure that is not Protocol");
    return 0;
  }
  const auto text = qs::encode_quick_code(*read);
  const auto again = qs::decode_quick_code(text);
  require(again.has_value(), "an encoded line does not read back");
  require(qs::encode_quick_code(*again) == text, "encoding is not stable");
  return 0;
}
