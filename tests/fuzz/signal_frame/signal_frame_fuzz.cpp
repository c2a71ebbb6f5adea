// Fuzzes the signalling frame reader. Beyond crashes and sanitizer reports:
// every failure is Protocol, and a frame that reads writes compactly and
// reads back to the same frame, whose text is stable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "wires/signal/frame.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "signal_frame_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto frame = pn::signalling::Frame::from_json(bytes);
  if (!frame) {
    require(frame.error().kind() == pn::ErrorKind::Protocol, "a read failure that is not Protocol");
    return 0;
  }
  require(frame->account.size() <= pn::signalling::kMaxAccountBytes, "an account past the cap was read");
  const auto text = frame->to_json();
  require(text.has_value(), "a frame read does not write");
  const auto again = pn::signalling::Frame::from_json(*text);
  require(again.has_value(), "a written frame does not read back");
  require(*again == *frame, "a written frame reads back as another frame");
  const auto text_again = again->to_json();
  require(text_again.has_value() && *text_again == *text, "writing is not stable");
  return 0;
}
