#pragma once
// Still images for avatars: PNG and JPEG decoded from memory under limits
// set before any pixel is allocated, a centred square crop, Lanczos
// resampling, and baseline JPEG encoding. Errors are plain texts for the
// caller to put after its own prefix.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pn::image {

enum class Format : std::uint8_t { Png, Jpeg };

struct Limits {
  std::uint32_t max_width = 16'384;
  std::uint32_t max_height = 16'384;
  std::uint64_t max_alloc = 536'870'912;  // bytes of decoded pixels and decoder state
};

// 8-bit RGB, rows top to bottom.
struct Rgb {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3
};

template <class T>
using Outcome = std::expected<T, std::string>;

// The format of the bytes, from their signature.
Outcome<Format> detect(std::span<const std::uint8_t> bytes);

// Decodes to RGB; an alpha channel is dropped (the colours stay as stored).
Outcome<Rgb> decode(std::span<const std::uint8_t> bytes, Format format, const Limits& limits);

// The largest centred square (left and top edges rounded down).
Rgb crop_center_square(const Rgb& image);

// Resamples to width x height with a Lanczos filter of support 3.
Rgb resize_lanczos3(const Rgb& image, std::uint32_t width, std::uint32_t height);

// A baseline JPEG in a JFIF container.
Outcome<std::vector<std::uint8_t>> encode_jpeg(const Rgb& image, int quality);

}  // namespace pn::image
