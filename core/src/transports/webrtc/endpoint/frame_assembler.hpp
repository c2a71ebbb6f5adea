#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace pn::transports::webrtc {

// Cuts a stream's bytes into frames (a 32-bit big-endian length N, then N
// bytes). N is judged as soon as its 4 bytes are in, so a bad length fails
// at once, and nothing past the frame limit plus 4 is ever held. One buffer
// serves every frame of the stream: a frame handed out stays valid until the
// next call.
class FrameAssembler {
 public:
  explicit FrameAssembler(std::uint64_t frame_limit) : limit_(frame_limit) {}
  struct NeedMore {};
  struct Frame {
    std::span<const std::uint8_t> bytes;  // length field included
  };
  struct BadLength {};
  using Step = std::variant<NeedMore, Frame, BadLength>;
  // Takes bytes from the front of `input` (advancing it) up to the end of
  // the next frame.
  Step next(std::span<const std::uint8_t>& input);
  // Bytes of a frame begun but not complete.
  std::size_t partial() const { return handed_ ? 0 : buf_.size(); }

 private:
  std::uint64_t limit_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t need_ = 0;  // the frame's whole size once its length is known
  bool handed_ = false;     // buf_ holds the frame last handed out
};

}  // namespace pn::transports::webrtc
