/*
 * Fills an RGBA buffer from the pixel callback and lets libpng's simplified API encode it in
 * memory.
 */
#include "support/png_writer.hpp"

#include <cstring>

#include <png.h>

namespace pn::test {

std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height,
                                 const std::function<Rgba(std::uint32_t, std::uint32_t)>& pixel) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgba p = pixel(x, y);
      // Rows lie top to bottom without padding: at width 3, pixel (1, 2) starts at byte (2 * 3 +
      // 1) * 4 = 28.
      auto* at = &rgba[(std::size_t{y} * width + x) * 4];
      at[0] = p.r;
      at[1] = p.g;
      at[2] = p.b;
      at[3] = p.a;
    }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = width;
  img.height = height;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer this call only reports the size needed; the second call writes.
  png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr);
  out.resize(size);
  return out;
}

}  // namespace pn::test
