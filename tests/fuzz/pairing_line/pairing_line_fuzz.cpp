// Fuzzes the strict nearby pairing line reader. Beyond crashes: a line that
// reads encodes to a line that reads back to the same message and encodes to
// the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "services/pairing/engine/messages.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "pairing_line_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)pn::pairing::is_nearby_pairing_line(line);
  (void)pn::pairing::is_quick_code_line(line);
  const auto read = pn::pairing::decode_pairing_line(line);
  if (!read) return 0;
  const auto text = pn::pairing::encode_pairing_line(*read);
  require(text.has_value(), "a message read from a line does not encode");
  const auto again = pn::pairing::decode_pairing_line(*text);
  require(again.has_value(), "an encoded line does not read back");
  require(*again == *read, "an encoded line reads back as another message");
  const auto text_again = pn::pairing::encode_pairing_line(*again);
  require(text_again.has_value() && *text_again == *text, "encoding is not stable");
  return 0;
}
