/*
 * Draws the window icon in memory and bundles it with the fixed window and permission tables. Each
 * pixel is sampled on a small grid: samples inside the square set its opacity, and the share of
 * those inside an arrow sets its colour.
 */
#include "shell/config/app_context.hpp"

#include <algorithm>
#include <cmath>

namespace pn::desktop::config {
namespace {

constexpr int kSize = 32;
constexpr int kSamples = 4;  // per axis, for smooth edges

// Coverage tests in icon coordinates (0..32).
bool in_rounded_square(float x, float y) {
  constexpr float kInset = 1.0f, kRadius = 7.0f;
  const float lo = kInset + kRadius, hi = kSize - kInset - kRadius;
  // Clamps to the inner square 8..24 and measures from there, which rounds only the corners. Point
  // (2, 2) clamps to (8, 8), about 8.5 away, so it lies outside.
  const float cx = std::clamp(x, lo, hi), cy = std::clamp(y, lo, hi);
  if (x < kInset || x > kSize - kInset || y < kInset || y > kSize - kInset) return false;
  return std::hypot(x - cx, y - cy) <= kRadius;
}

// A horizontal arrow: shaft from x0 to the head's base, head to the tip.
bool in_arrow(float x, float y, float cy, bool right) {
  constexpr float kFrom = 8.0f, kTo = 24.0f, kShaft = 1.5f, kHead = 5.0f, kHeadLen = 6.0f;
  const float u = right ? x : kSize - x;  // distance along the arrow's direction
  const float dy = std::fabs(y - cy);
  if (u >= kFrom && u <= kTo - kHeadLen && dy <= kShaft) return true;
  // The head's half-height shrinks from 5 at u = 18 to 0 at the tip; at u = 21 it is 2.5.
  if (u > kTo - kHeadLen && u <= kTo) return dy <= kHead * (kTo - u) / kHeadLen;
  return false;
}

std::array<std::uint8_t, kSize * kSize * 4> draw() {
  std::array<std::uint8_t, kSize * kSize * 4> px{};
  constexpr std::uint8_t kBody[3] = {0x16, 0x18, 0x1a};
  constexpr std::uint8_t kLime[3] = {0xa8, 0xf0, 0x2a};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int body = 0, lime = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const float fx = static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / kSamples;
          const float fy = static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / kSamples;
          if (!in_rounded_square(fx, fy)) continue;
          ++body;
          if (in_arrow(fx, fy, 12.0f, true) || in_arrow(fx, fy, 20.0f, false)) ++lime;
        }
      }
      std::uint8_t* p = px.data() + (y * kSize + x) * 4;
      if (body == 0) continue;
      // Colour is averaged over covered samples only, so edge pixels are not darkened; alpha
      // carries the coverage. With 8 of 16 samples covered, alpha is 128.
      const float t = static_cast<float>(lime) / static_cast<float>(body);
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::lround(kBody[c] + t * (kLime[c] - kBody[c])));
      p[3] = static_cast<std::uint8_t>(std::lround(255.0f * static_cast<float>(body) / (kSamples * kSamples)));
    }
  }
  return px;
}

}  // namespace

Icon default_window_icon() {
  // Static because the returned icon only points at these pixels; they are drawn once, on the
  // first call.
  static const auto pixels = draw();
  return {kSize, kSize, pixels};
}

AppContext generated_context(const ui_files::UiFileTable& files) {
  // Keeps the address of the file table, so the table must outlive the context.
  return {kWindows, permission_table(), default_window_icon(), &files};
}

}  // namespace pn::desktop::config
