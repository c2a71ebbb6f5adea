#pragma once
// The tray's paste-progress ring: a 44 x 44 RGBA image, a grey ring filled
// clockwise from the top up to the percent, the rest drawn faint.

#include <array>
#include <cstddef>
#include <cstdint>

namespace pn::desktop::tray {

inline constexpr int kRingSize = 44;
inline constexpr std::size_t kRingBytes = kRingSize * kRingSize * 4;
using RingImage = std::array<std::uint8_t, kRingBytes>;

// Rows top to bottom, pixels left to right, bytes R, G, B, A.
RingImage paint_progress_ring(std::uint8_t percent);

}  // namespace pn::desktop::tray
