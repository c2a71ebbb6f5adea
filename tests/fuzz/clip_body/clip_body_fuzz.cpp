// Fuzzes what a clipboard wire reads of a peer: a clip body and a pull
// answer as JSON, and a padded plaintext. Beyond crashes and sanitizer
// reports: a body that reads writes back to a text that reads as the same
// body, and a padded body that unpads is never longer than its input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "services/clipboard/clip_seal.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "clip_body_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cb = pn::clipboard;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto body = cb::read_clip_body(text)) {
    auto again = cb::read_clip_body(cb::write_clip_body(*body));
    require(again.has_value(), "a written body does not read");
    require(cb::write_clip_body(*again) == cb::write_clip_body(*body), "a body changes through a write");
  }
  if (auto answer = cb::read_pull_answer(text)) {
    auto again = cb::read_pull_answer(cb::write_pull_answer(*answer));
    require(again.has_value() && *again == *answer, "a pull answer changes through a write");
  }
  if (auto unpadded = cb::unpad(std::span(data, size))) require(unpadded->size() + 4 <= size, "unpad grew the body");
  return 0;
}
