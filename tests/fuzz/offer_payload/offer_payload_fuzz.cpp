// Fuzzes what a received offer goes through before it is shown: the sealed
// blob's opening (a fixed account seed; a blob that opens is read) and the
// OfferPlaintext reader. The input's first byte picks the path. Beyond
// crashes: a plaintext that reads writes out to text that reads back equal.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "domain/crypto/offer_seal.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "offer_payload_fuzz: %s\n", what);
  std::abort();
}

void read_and_round_trip(std::string_view text) {
  auto plain = pn::offer_seal::read_plaintext(text);
  if (!plain) {
    require(plain.error().message().rfind("offer decode: ", 0) == 0, "a read failure without its prefix");
    return;
  }
  const auto written = pn::offer_seal::write_plaintext(*plain);
  auto again = pn::offer_seal::read_plaintext(written);
  require(again.has_value() && *again == *plain, "a written plaintext does not read back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_and_round_trip(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    return 0;
  }
  static const std::array<std::uint8_t, 32> kSeed{7};
  auto opened = pn::offer_seal::open_offer_payload(kSeed, rest);
  if (rest.size() < pn::offer_seal::kMinBlob) require(!opened.has_value(), "a short blob opened");
  if (opened) read_and_round_trip(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  return 0;
}
