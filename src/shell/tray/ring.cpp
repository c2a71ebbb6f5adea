/*
 * Paints the ring pixel by pixel, testing four sample points in each and turning the hits into
 * alpha, which smooths the edges.
 */
#include "shell/tray/ring.hpp"

#include <algorithm>
#include <cmath>

namespace pn::desktop::tray {

RingImage paint_progress_ring(std::uint8_t percent) {
  RingImage img{};
  constexpr float kTau = 6.2831855f;
  // Pixel indices run from 0 to 43, so their middle is 21.5.
  constexpr float kCentre = 21.5f;
  // Values above 100 count as 100; 25 gives a quarter turn.
  const float sweep = static_cast<float>(std::min<std::uint8_t>(percent, 100)) / 100.0f * kTau;
  constexpr float kOffsets[2] = {-0.25f, 0.25f};
  for (int y = 0; y < kRingSize; ++y) {
    for (int x = 0; x < kRingSize; ++x) {
      int filled = 0;
      int track = 0;
      for (float oy : kOffsets) {
        for (float ox : kOffsets) {
          const float dx = static_cast<float>(x) + ox - kCentre;
          const float dy = static_cast<float>(y) + oy - kCentre;
          const float r = std::hypot(dx, dy);
          if (r < 13.5f || r > 19.0f) continue;
          // Swapping the usual atan2 arguments puts zero at the top and makes angles grow
          // clockwise: a point straight right gives a quarter turn.
          float theta = std::fmod(std::atan2(dx, -dy), kTau);
          if (theta < 0.0f) theta += kTau;
          if (theta <= sweep) {
            ++filled;
          } else {
            ++track;
          }
        }
      }
      if (filled + track == 0) continue;
      // Samples outside the ring add nothing: two filled and one faint give (510 + 70) / 4 = 145.
      const float alpha = std::round(static_cast<float>(70 * track + 255 * filled) * 0.25f);
      std::uint8_t* px = img.data() + (static_cast<std::size_t>(y) * kRingSize + static_cast<std::size_t>(x)) * 4;
      px[0] = px[1] = px[2] = 180;
      px[3] = static_cast<std::uint8_t>(std::clamp(alpha, 0.0f, 255.0f));
    }
  }
  return img;
}

}  // namespace pn::desktop::tray
