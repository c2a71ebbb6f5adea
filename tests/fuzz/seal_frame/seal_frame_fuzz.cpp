// Fuzzes the sealed frame's opening and the replay window. The input is read
// two ways: whole, as a frame that must open or fail with a VerificationFailed
// text and never touch the window when it fails; and as a script of 10-byte
// steps (counter, direction, a tamper flag) sealed under a fixed key and fed
// to accept_frame, checked against a plain model of the window: a counter is
// accepted once at most, only when it opened in the peer's direction and is
// within 64 of the highest accepted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "domain/wire/envelope.hpp"

namespace {

namespace cs = pn::control_seal;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "seal_frame_fuzz: %s\n", what);
  std::abort();
}

const pn::crypto::SecretKey32& key() {
  static const pn::crypto::SecretKey32 k(std::array<std::uint8_t, 32>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                                       16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                                                       29, 30, 31, 32});
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pn::crypto::ByteView input(data, size);

  cs::ReplayWindow untouched{true, 1000, 0x5};
  auto raw = cs::accept_frame(untouched, key(), 0, input);
  if (!raw) {
    require(raw.error().kind() == pn::ErrorKind::VerificationFailed, "a refusal that is not VerificationFailed");
    require(untouched.has_highest && untouched.highest == 1000 && untouched.window == 0x5, "a refused frame moved the window");
  }

  cs::ReplayWindow window;
  std::set<std::uint64_t> accepted;
  std::uint64_t highest = 0;
  for (std::size_t at = 0; at + 10 <= size; at += 10) {
    std::uint64_t counter = 0;
    for (int i = 0; i < 8; ++i) counter = (counter << 8) | data[at + i];
    const std::uint8_t direction = data[at + 8] & 1;
    const bool tamper = data[at + 9] & 1;
    auto frame = cs::seal_frame_with(key(), direction, counter, input.subspan(at, 10));
    if (tamper) frame[12 + (data[at + 9] >> 1) % (frame.size() - 12)] ^= 0x40;

    const auto before = window;
    const auto got = cs::accept_frame(window, key(), 0, frame);
    const bool fresh = !accepted.contains(counter);
    const bool in_window = accepted.empty() || counter > highest || highest - counter < 64;
    const bool expect = !tamper && direction == 1 && fresh && in_window;
    require(got.has_value() == expect, "the window disagrees with the model");
    if (!got) {
      require(window.has_highest == before.has_highest && window.highest == before.highest &&
                  window.window == before.window,
              "a refused frame moved the window");
      continue;
    }
    require(got->counter == counter && got->plaintext.size() == 10, "an accepted frame opened to other content");
    accepted.insert(counter);
    if (counter > highest || accepted.size() == 1) highest = counter;
    require(window.highest == highest && (window.window & 1), "the high water is not the highest accepted");
  }
  return 0;
}
