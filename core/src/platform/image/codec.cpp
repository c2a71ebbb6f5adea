/*
 * Decodes PNG and JPEG bytes into packed 8-bit RGB, crops and resamples that buffer, and encodes
 * it back to JPEG. Both decoders read the header first and pass its dimensions through one size
 * check, so an oversized image is refused before its pixel buffer is allocated. libpng reports
 * failure by return value, while libjpeg jumps back to a setjmp point that both JPEG functions set
 * up in the same way; either way the library's message becomes the error text. The functions share
 * no state: a picture travels between them as an Rgb value.
 */
#include "platform/image/codec.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>

namespace pn::image {

namespace {

constexpr std::uint8_t kPngSig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Returns an empty text when the image fits, else the reason for refusal. With the default limits,
// 16384 x 16384 at 4 channels passes the side test but needs 1,073,741,824 bytes, so the
// allocation test refuses it.
std::string check_size(std::uint32_t w, std::uint32_t h, std::uint32_t channels, const Limits& limits) {
  if (w > limits.max_width || h > limits.max_height)
    return fmt::format("image of {}x{} pixels exceeds the {}x{} limit", w, h, limits.max_width, limits.max_height);
  // Widening the first factor makes the whole product 64-bit; in 32 bits a large image could wrap
  // to a small number and pass.
  const std::uint64_t bytes = std::uint64_t{w} * h * channels;
  if (bytes > limits.max_alloc)
    return fmt::format("decoding would allocate {} bytes, past the {} limit", bytes, limits.max_alloc);
  return {};
}

Outcome<Rgb> decode_png(std::span<const std::uint8_t> bytes, const Limits& limits) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  // This reads only the header, which gives the dimensions for the size check. From here on, an
  // early return has to release libpng's state with png_image_free.
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    std::string msg = img.message;
    png_image_free(&img);
    return std::unexpected(msg);
  }
  if (auto e = check_size(img.width, img.height, 4, limits); !e.empty()) {
    png_image_free(&img);
    return std::unexpected(e);
  }
  img.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means tightly packed rows, and no background is needed because the alpha
  // channel is kept in the output. On success libpng frees its own state here, so the path below
  // has no png_image_free.
  if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return std::unexpected(msg);
  }
  Rgb out{img.width, img.height, {}};
  out.pixels.resize(std::size_t{img.width} * img.height * 3);
  // Copies three bytes of every four: pixel 2 is read from bytes 8 to 10 and written to bytes 6 to
  // 8.
  for (std::size_t i = 0, n = std::size_t{img.width} * img.height; i < n; ++i) {
    out.pixels[i * 3] = rgba[i * 4];
    out.pixels[i * 3 + 1] = rgba[i * 4 + 1];
    out.pixels[i * 3 + 2] = rgba[i * 4 + 2];
  }
  return out;
}

// The libjpeg error manager extended with a jump target and the message. `mgr` must stay the first
// member, because jpeg_error_exit casts the pointer to it back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The message is formatted before the jump,
// while the error details in cinfo can still be read.
extern "C" void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Drops libjpeg's warnings and trace output, which would otherwise go to stderr; they do not stop
// a decode.
extern "C" void jpeg_quiet(j_common_ptr, int) {}

// Every object that must outlive a jump is set up before setjmp.
Outcome<Rgb> decode_jpeg(std::span<const std::uint8_t> bytes, const Limits& limits) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  Rgb out;
  std::string refused;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_quiet;
  err.message[0] = '\0';
  // setjmp gives 0 when first called and a non-zero value when jpeg_error_exit jumps back, so this
  // branch handles a fatal error from any libjpeg call below.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(std::string(err.message));
  }
  jpeg_create_decompress(&cinfo);
  // Caps libjpeg's own working memory. cinfo.mem exists only once jpeg_create_decompress has run.
  cinfo.mem->max_memory_to_use = static_cast<long>(limits.max_alloc);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  refused = check_size(cinfo.image_width, cinfo.image_height, 3, limits);
  if (!refused.empty()) {
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(refused);
  }
  // Must sit between jpeg_read_header, which picks a default colour space, and
  // jpeg_start_decompress, which acts on the choice. It makes each output row three bytes per
  // pixel, as the buffer size assumes.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.pixels.resize(std::size_t{out.width} * out.height * 3);
  // jpeg_read_scanlines advances output_scanline, so the row pointer is worked out anew each time:
  // at width 100, row 10 starts at byte 3000.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + std::size_t{cinfo.output_scanline} * out.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

double sinc(double x) {
  // The limit at zero; the formula below would compute 0/0 and give NaN.
  if (x == 0.0) return 1.0;
  const double px = 3.14159265358979323846 * x;
  return std::sin(px) / px;
}

// The Lanczos kernel: a sinc windowed by a wider sinc, and zero from a distance of 3 outwards.
double lanczos3(double x) {
  if (x <= -3.0 || x >= 3.0) return 0.0;
  return sinc(x) * sinc(x / 3.0);
}

// Resamples each of `lines` lines of `n_in` RGB samples to `n_out`: along
// rows of an n_in-wide image, or along columns of a `lines`-wide one.
template <class Sample>
std::vector<float> resample_axis(const std::vector<Sample>& in, std::uint32_t n_in, std::uint32_t n_out,
                                 std::uint32_t lines, bool along_rows) {
  std::vector<float> out(std::size_t{n_out} * lines * 3);
  const double ratio = static_cast<double>(n_in) / n_out;
  // When shrinking, the kernel is stretched by the ratio so that every input sample contributes;
  // when enlarging it keeps its natural width. From 400 to 100 samples the ratio is 4 and the
  // support 12, so output 0 has its centre at 2 and reads inputs 0 to 13 after clipping.
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  std::vector<double> weights;
  for (std::uint32_t o = 0; o < n_out; ++o) {
    const double center = (o + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::floor(center - support));
    const auto right = static_cast<std::int64_t>(std::ceil(center + support));
    const std::int64_t lo = std::max<std::int64_t>(left, 0);
    const std::int64_t hi = std::min<std::int64_t>(right, n_in);
    weights.assign(static_cast<std::size_t>(std::max<std::int64_t>(hi - lo, 0)), 0.0);
    double sum = 0;
    for (std::int64_t i = lo; i < hi; ++i) {
      const double w = lanczos3((i + 0.5 - center) / scale);
      weights[static_cast<std::size_t>(i - lo)] = w;
      sum += w;
    }
    // Dividing by the sum of weights keeps a flat colour flat, also at the edges where part of the
    // kernel is cut off. The substitute 1 avoids a division by zero.
    if (sum == 0) sum = 1;
    for (std::uint32_t line = 0; line < lines; ++line) {
      double acc[3] = {0, 0, 0};
      for (std::int64_t i = lo; i < hi; ++i) {
        // The same loop serves both directions: along rows a step in i moves one pixel, along
        // columns it moves a whole row of `lines` pixels.
        const std::size_t at = along_rows ? (std::size_t{line} * n_in + static_cast<std::size_t>(i)) * 3
                                          : (static_cast<std::size_t>(i) * lines + line) * 3;
        const double w = weights[static_cast<std::size_t>(i - lo)];
        for (int c = 0; c < 3; ++c) acc[c] += static_cast<double>(in[at + c]) * w;
      }
      const std::size_t to = along_rows ? (std::size_t{line} * n_out + o) * 3 : (std::size_t{o} * lines + line) * 3;
      for (int c = 0; c < 3; ++c) out[to + c] = static_cast<float>(acc[c] / sum);
    }
  }
  return out;
}

}  // namespace

// Each length test comes before the bytes are read, so short or empty input ends in the error.
Outcome<Format> detect(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= sizeof kPngSig && std::memcmp(bytes.data(), kPngSig, sizeof kPngSig) == 0) return Format::Png;
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return Format::Jpeg;
  return std::unexpected(std::string("the image format could not be determined"));
}

Outcome<Rgb> decode(std::span<const std::uint8_t> bytes, Format format, const Limits& limits) {
  return format == Format::Png ? decode_png(bytes, limits) : decode_jpeg(bytes, limits);
}

// A 7x4 image gives side 4, left 1 (3 / 2 rounded down) and top 0.
Rgb crop_center_square(const Rgb& image) {
  const std::uint32_t side = std::min(image.width, image.height);
  const std::uint32_t left = (image.width - side) / 2;
  const std::uint32_t top = (image.height - side) / 2;
  Rgb out{side, side, {}};
  out.pixels.resize(std::size_t{side} * side * 3);
  for (std::uint32_t y = 0; y < side; ++y) {
    const auto* src = image.pixels.data() + (std::size_t{top + y} * image.width + left) * 3;
    std::memcpy(out.pixels.data() + std::size_t{y} * side * 3, src, std::size_t{side} * 3);
  }
  return out;
}

Rgb resize_lanczos3(const Rgb& image, std::uint32_t width, std::uint32_t height) {
  // Rows first (width), straight from the bytes, then columns (height).
  auto wide = resample_axis(image.pixels, image.width, width, image.height, true);
  // `wide` holds image.height rows of `width`; each column is one line.
  auto tall = resample_axis(wide, image.height, height, width, false);
  Rgb out{width, height, {}};
  out.pixels.resize(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    // The kernel has negative lobes, so values can fall below 0 or above 255 near sharp edges.
    // Both passes work in floats, and rounding and clamping happen only here.
    const float v = std::round(tall[i]);
    out.pixels[i] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  }
  return out;
}

Outcome<std::vector<std::uint8_t>> encode_jpeg(const Rgb& image, int quality) {
  jpeg_compress_struct cinfo;
  JpegError err;
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_quiet;
  err.message[0] = '\0';
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buf);
    return std::unexpected(std::string(err.message));
  }
  jpeg_create_compress(&cinfo);
  // With a null `buf` libjpeg allocates the output itself and may replace it as it grows. The
  // memory belongs to this function, hence the std::free on both exits.
  jpeg_mem_dest(&cinfo, &buf, &len);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space set beforehand, and must precede the quality call, whose quantisation
  // tables it would otherwise overwrite.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.write_JFIF_header = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is not const, but the compressor only reads the samples.
    JSAMPROW row = const_cast<std::uint8_t*>(image.pixels.data()) + std::size_t{cinfo.next_scanline} * image.width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // `buf` and `len` are final only after jpeg_finish_compress has flushed the output.
  std::vector<std::uint8_t> out(buf, buf + len);
  jpeg_destroy_compress(&cinfo);
  std::free(buf);
  return out;
}

}  // namespace pn::image
