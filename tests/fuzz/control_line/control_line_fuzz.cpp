// Fuzzes the control-line reader. Beyond crashes and sanitizer reports it
// checks what must hold for any input: parse_line and decode_line agree,
// every failure is Protocol, and a line that reads encodes again to one line
// that reads back to the same message and encodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "domain/wire/control/control_message.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "control_line_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto parsed = pn::ControlMessage::parse_line(line);
  const auto decoded = pn::ControlMessage::decode_line(line);

  require(parsed.is_message() == decoded.has_value(), "parse_line and decode_line disagree");
  if (!decoded) {
    require(decoded.error().kind() == pn::ErrorKind::Protocol, "a read failure that is not Protocol");
    if (parsed.is_invalid()) require(parsed.error() == decoded.error(), "two errors for one line");
    return 0;
  }
  require(parsed.message() == *decoded, "two messages for one line");

  const auto text = decoded->to_json();
  require(text.has_value(), "a message read from a line does not encode");
  require(text->find_first_of("\r\n") == std::string_view::npos, "an encoded line holds a line end");
  const auto again = pn::ControlMessage::decode_line(*text);
  require(again.has_value(), "an encoded line does not read back");
  require(*again == *decoded, "an encoded line reads back as another message");
  const auto text_again = again->to_json();
  require(text_again.has_value() && *text_again == *text, "encoding is not stable");
  return 0;
}
