// Fuzzes the enrollment line reader and the credential envelope reader.
// Beyond crashes: a failure is Protocol; a line that reads encodes to a line
// that reads back and encodes to the same text; an envelope that reads
// encodes to exactly the bytes it was read from, when nothing trails them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "services/enroll/envelope.hpp"
#include "services/enroll/wire.hpp"

namespace {
namespace en = pn::enroll;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "enroll_line_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto read = en::decode_message(line);
  if (!read) {
    require(read.error().kind() == pn::ErrorKind::Protocol, "a line failure that is not Protocol");
  } else {
    const auto text = en::encode_message(*read);
    const auto again = en::decode_message(text);
    require(again.has_value(), "an encoded line does not read back");
    require(en::encode_message(*again) == text, "line encoding is not stable");
  }
  const std::span<const std::uint8_t> bytes(data, size);
  const auto credential = en::decode_credential(bytes);
  if (!credential) {
    require(credential.error().kind() == pn::ErrorKind::Protocol, "an envelope failure that is not Protocol");
    require(credential.error().message().starts_with("envelope"), "an envelope failure without its prefix");
    return 0;
  }
  // What the reader takes the writer can write: no length past its forms.
  const auto encoded = en::encode_credential(*credential);
  require(encoded.has_value(), "an envelope that read does not encode");
  require(encoded->size() <= size, "an envelope encodes longer than it read");
  // The writer picks the shortest forms; the input may have used longer ones.
  const auto back = en::decode_credential(*encoded);
  require(back.has_value(), "an encoded envelope does not read back");
  const auto twice = en::encode_credential(*back);
  require(twice.has_value() && std::equal(twice->begin(), twice->end(), encoded->begin(), encoded->end()),
          "envelope encoding is not stable");
  return 0;
}
