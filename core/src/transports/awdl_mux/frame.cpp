#include "transports/awdl_mux/frame.hpp"

namespace pn::awdl_mux {

std::string_view endpoint_kind_text(EndpointKind kind) { return kind == EndpointKind::Control ? "Control" : "Data"; }

std::vector<std::uint8_t> encode_lane_frame(std::uint16_t lane, LaneOp op, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(kLaneHeader + body.size());
  const auto length = static_cast<std::uint32_t>(body.size() + 3);
  out.push_back(static_cast<std::uint8_t>(length >> 24));
  out.push_back(static_cast<std::uint8_t>(length >> 16));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.push_back(static_cast<std::uint8_t>(lane >> 8));
  out.push_back(static_cast<std::uint8_t>(lane));
  out.push_back(static_cast<std::uint8_t>(op));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

DecodedLaneFrame decode_lane_frame(std::span<const std::uint8_t> m) {
  if (m.size() < kLaneHeader) return LaneReject{"lane frame is shorter than its header"};
  const std::uint64_t length = std::uint64_t(m[0]) << 24 | std::uint64_t(m[1]) << 16 | std::uint64_t(m[2]) << 8 | m[3];
  // Agreement first: a frame whose prefix lies is reported as such, whatever its size.
  if (length != m.size() - 4) return LaneReject{"lane frame length prefix disagrees with the frame"};
  if (length > kLaneLengthCeiling) return LaneReject{"lane frame is over the body ceiling"};
  const auto lane = static_cast<std::uint16_t>(m[4] << 8 | m[5]);
  switch (m[6]) {
    case 2:
      return LaneClose{lane};
    case 1:
      return LaneData{lane, std::vector<std::uint8_t>(m.begin() + kLaneHeader, m.end())};
    case 0:
      if (m.size() == kLaneHeader || m[7] > 1) return LaneReject{"lane open names no known endpoint kind"};
      return LaneOpen{lane, static_cast<EndpointKind>(m[7])};
    default:
      return LaneReject{"unknown lane op"};
  }
}

}  // namespace pn::awdl_mux
