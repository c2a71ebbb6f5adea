#pragma once
// Lane frames: one per message of the platform link. A big-endian 32-bit
// length (3 + body), a 16-bit lane id, one op byte, the body. The link keeps
// message boundaries, so a frame is judged against the message it came in.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace pn::awdl_mux {

enum class LaneOp : std::uint8_t { Open = 0, Data = 1, Close = 2 };
enum class EndpointKind : std::uint8_t { Control = 0, Data = 1 };

inline constexpr std::size_t kLaneHeader = 7;
inline constexpr std::uint32_t kLaneLengthCeiling = 65539;  // a body of at most 65536 bytes
inline constexpr std::size_t kLaneReadChunk = 16384;        // what one lane read carries

// "Control" or "Data".
std::string_view endpoint_kind_text(EndpointKind kind);

struct LaneOpen {
  std::uint16_t lane;
  EndpointKind kind;
};
struct LaneData {
  std::uint16_t lane;
  std::vector<std::uint8_t> body;
};
struct LaneClose {
  std::uint16_t lane;
};
struct LaneReject {
  std::string_view why;
};
using DecodedLaneFrame = std::variant<LaneOpen, LaneData, LaneClose, LaneReject>;

// Exactly 7 + body bytes; no ceiling is checked (callers keep the body small).
std::vector<std::uint8_t> encode_lane_frame(std::uint16_t lane, LaneOp op, std::span<const std::uint8_t> body);

// One whole message of the link.
DecodedLaneFrame decode_lane_frame(std::span<const std::uint8_t> message);

}  // namespace pn::awdl_mux
