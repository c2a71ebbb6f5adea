// Fuzzes pn-ble-sim's message reader. The first byte picks the size of the
// chunks the rest is fed in. Beyond crashes and sanitizer reports it checks
// that the reader never holds more than one message past its bound, and
// that every message it reads encodes again to bytes that read back to the
// same message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "ble_medium/wire.hpp"

namespace {

using namespace pn::desktop::ble_medium;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "ble_sim_wire_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  MessageReader reader;
  while (!rest.empty()) {
    const auto piece = rest.first(std::min(chunk, rest.size()));
    rest = rest.subspan(piece.size());
    if (!reader.feed(piece)) return 0;
    for (;;) {
      auto m = reader.next();
      if (!m) return 0;
      if (!*m) break;
      const auto bytes = encode(**m);
      require(bytes.size() <= 4 + kMaxMessageBytes, "an encoded message past the bound");
      MessageReader again;
      require(again.feed(bytes).has_value(), "an encoded message is refused");
      auto back = again.next();
      require(back.has_value() && back->has_value(), "an encoded message does not read back");
      require(**back == **m, "an encoded message reads back as another");
    }
  }
  return 0;
}
