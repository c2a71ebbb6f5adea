// Fuzzes the reader of a rotation entry's sealed plaintext (the bytes a
// sibling device sealed to us). Beyond crashes and sanitizer reports: every
// failure is Protocol, and a plaintext that reads writes out again to bytes
// that read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "domain/identity/rotation/codec.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "seal_plaintext_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace codec = pn::rotation::codec;
  const auto read = codec::decode_seal_plaintext({data, size});
  if (!read) {
    require(read.error().kind() == pn::ErrorKind::Protocol, "a read failure that is not Protocol");
    return 0;
  }
  const auto bytes = codec::encode_seal_plaintext(*read);
  const auto again = codec::decode_seal_plaintext(bytes);
  require(again.has_value(), "a written plaintext does not read back");
  require(*again == *read, "a plaintext changed on its way through the writer");
  return 0;
}
