#include "transports/webrtc/endpoint/frame_assembler.hpp"

#include <algorithm>

namespace pn::transports::webrtc {

FrameAssembler::Step FrameAssembler::next(std::span<const std::uint8_t>& input) {
  if (handed_) {
    buf_.clear();  // its capacity stays for the next frame
    handed_ = false;
  }
  if (need_ == 0) {
    const std::size_t take = std::min<std::size_t>(4 - buf_.size(), input.size());
    buf_.insert(buf_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
    input = input.subspan(take);
    if (buf_.size() < 4) return NeedMore{};
    const std::uint64_t n = (std::uint64_t(buf_[0]) << 24) | (std::uint64_t(buf_[1]) << 16) |
                            (std::uint64_t(buf_[2]) << 8) | std::uint64_t(buf_[3]);
    if (n == 0 || n > limit_) {
      buf_.clear();
      return BadLength{};
    }
    need_ = n + 4;
    // One allocation of the frame's size, not a doubling chain of copies;
    // a later frame of no greater size reuses it.
    buf_.reserve(need_);
  }
  const std::size_t take = std::min<std::size_t>(need_ - buf_.size(), input.size());
  buf_.insert(buf_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
  input = input.subspan(take);
  if (buf_.size() < need_) return NeedMore{};
  need_ = 0;
  handed_ = true;
  return Frame{std::span<const std::uint8_t>(buf_)};
}

}  // namespace pn::transports::webrtc
