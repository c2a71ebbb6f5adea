// Fuzzes the pair-state message reader (hexadecimal CBOR, unknown members
// skipped to a bounded depth). The input is read as the payload text and,
// written as hexadecimal, as raw CBOR. Beyond crashes: a failure is
// Protocol, and a message that reads encodes to CBOR that reads back to the
// same message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "domain/crypto/encoding.hpp"
#include "services/pair_state/message.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "pair_state_cbor_fuzz: %s\n", what);
  std::abort();
}

void check(std::string_view payload) {
  const auto read = pn::pair_state::decode_pair_state(payload);
  if (!read) {
    require(read.error().kind() == pn::ErrorKind::Protocol, "a read failure that is not Protocol");
    return;
  }
  const auto again = pn::pair_state::decode_pair_state(pn::encoding::to_hex(pn::pair_state::encode_cbor(*read)));
  require(again.has_value(), "an encoded message does not read back");
  require(*again == *read, "a message changed on its way through the writer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  check(pn::encoding::to_hex(std::span<const std::uint8_t>(data, size)));
  return 0;
}
