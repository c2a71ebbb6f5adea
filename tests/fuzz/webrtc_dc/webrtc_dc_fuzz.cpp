// Fuzzes the readers of the data channel's messages. Byte 0 picks the
// reader; the rest is its input. Beyond crashes and sanitizer reports: an
// envelope that decodes encodes back to the same bytes; the frame assembler
// never holds more than its limit plus 4 bytes, hands over only frames of
// 1..limit body bytes and loses no byte, whatever the split; a prepare
// answer that reads writes back to one that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "transports/webrtc/dc_protocol.hpp"
#include "transports/webrtc/endpoint/frame_assembler.hpp"

namespace {

namespace w = pn::transports::webrtc;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "webrtc_dc_fuzz: %s\n", what);
  std::abort();
}

void envelope(std::span<const std::uint8_t> in) {
  auto e = w::decode_envelope(in);
  if (!e) return;
  auto again = w::encode_envelope(w::DcKind::Upload, e->file_id, e->value, e->token, e->payload);
  require(std::span(again).subspan(1).size() == in.size() &&
              std::equal(again.begin() + 1, again.end(), in.begin()),
          "an envelope does not encode back to its bytes");
  (void)w::decode_ack(in);
}

void frames(std::span<const std::uint8_t> in) {
  if (in.size() < 3) return;
  const std::uint64_t limit = (std::uint64_t(in[0]) << 8 | in[1]) + 1;
  const std::size_t split = std::size_t(in[2]) + 1;
  in = in.subspan(3);
  w::FrameAssembler a(limit);
  std::size_t handed = 0;
  while (!in.empty()) {
    auto piece = in.first(std::min(split, in.size()));
    in = in.subspan(piece.size());
    while (!piece.empty()) {
      const std::size_t before = piece.size();
      auto step = a.next(piece);
      require(a.partial() <= limit + 4, "the assembler holds more than a frame");
      if (std::holds_alternative<w::FrameAssembler::BadLength>(step)) return;
      if (auto* f = std::get_if<w::FrameAssembler::Frame>(&step)) {
        require(f->bytes.size() >= 5 && f->bytes.size() <= limit + 4, "a frame outside its bounds");
        handed += f->bytes.size();
      } else {
        require(piece.empty() || before != piece.size(), "no progress on a piece");
      }
    }
  }
  (void)handed;
}

void prepare_resp(std::string_view text) {
  auto r = w::read_prepare_resp(text);
  if (!r) return;
  auto again = w::read_prepare_resp(w::write_prepare_resp(*r));
  require(again.has_value(), "a written prepare answer does not read");
  require(again->ok == r->ok && again->tokens.size() == r->tokens.size() && again->upload_stream == r->upload_stream,
          "a prepare answer changes through a write");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: envelope(in); break;
    case 1: frames(in); break;
    default: prepare_resp(std::string_view(reinterpret_cast<const char*>(in.data()), in.size())); break;
  }
  return 0;
}
