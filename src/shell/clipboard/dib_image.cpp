/*
 * Prefixes a bitmap block with a BMP file header and copies the block as it is, without decoding
 * pixels. The real work is finding the pixel offset: the lengths of header, masks and colour table
 * are added up in 64 bits, and a block with no byte left after them is refused.
 */
#include "shell/clipboard/dib_image.hpp"

#include <limits>
#include <string_view>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::desktop::clipboard {

namespace {

constexpr std::uint32_t kBiJpeg = 4, kBiPng = 5, kBiBitfields = 3, kBiAlphaBitfields = 6;
constexpr std::uint64_t kMaxColours = 65'536;

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> dib_to_bmp(std::span<const std::uint8_t> block) {
  // Keeps the fixed-offset reads below, which reach byte 35, inside the block.
  if (block.size() < 40) return std::nullopt;
  const std::uint32_t header = u32_at(block, 0);
  if ((header != 40 && header != 52 && header != 56 && header != 108 && header != 124) || header > block.size())
    return std::nullopt;
  const std::uint32_t compression = u32_at(block, 16);
  if (compression == kBiJpeg || compression == kBiPng) {
    pn::log::debug(log_targets::desktop_lib_clipboard_win_image,
                   "clipboard CF_DIB carries an embedded stream; not wrapping it");
    return std::nullopt;
  }
  const std::uint32_t bits = static_cast<std::uint32_t>(block[14]) | static_cast<std::uint32_t>(block[15]) << 8;
  if (bits < 1 || bits > 32) return std::nullopt;
  std::uint64_t masks = 0;
  // Only the 40-byte header is followed by separate masks, three or four of 32 bits each; the
  // longer headers hold theirs inside.
  if (header == 40 && compression == kBiBitfields) masks = 12;
  if (header == 40 && compression == kBiAlphaBitfields) masks = 16;
  std::uint64_t colours = u32_at(block, 32);
  if (colours > kMaxColours) return std::nullopt;
  // A count of 0 stands for a full table at 8 bits or fewer, so 8 bits gives 256 entries.
  if (colours == 0 && bits <= 8) colours = std::uint64_t{1} << bits;
  // A 24-bit image with a 40-byte header and no table starts at 54; an 8-bit one with 256 colours
  // at 14 + 40 + 1024 = 1078.
  const std::uint64_t pixels = kBmpFileHeader + header + masks + 4 * colours;
  const std::uint64_t file_size = static_cast<std::uint64_t>(block.size()) + kBmpFileHeader;
  if (pixels >= file_size) return std::nullopt;
  // The header carries the size in 32 bits; a larger file would lie about it.
  if (file_size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

  std::vector<std::uint8_t> bmp;
  bmp.reserve(file_size);
  bmp.push_back('B');
  bmp.push_back('M');
  put_u32(bmp, static_cast<std::uint32_t>(file_size));
  put_u32(bmp, 0);  // two reserved 16-bit fields
  put_u32(bmp, static_cast<std::uint32_t>(pixels));
  bmp.insert(bmp.end(), block.begin(), block.end());
  return bmp;
}

}  // namespace pn::desktop::clipboard
