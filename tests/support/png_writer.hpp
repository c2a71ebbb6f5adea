#pragma once
// PNG files for tests, written with libpng.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pn::test {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// A width x height PNG whose pixels `pixel(x, y)` gives.
std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height,
                                 const std::function<Rgba(std::uint32_t, std::uint32_t)>& pixel);

}  // namespace pn::test
