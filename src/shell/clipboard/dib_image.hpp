#pragma once
// A CF_DIB block (a bitmap info header, its masks or colour table, then the
// pixels) wrapped into a whole BMP file, so that a copied bitmap can be
// staged and published as an image clip. Pure.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pn::desktop::clipboard {

inline constexpr std::size_t kBmpFileHeader = 14;

// The BMP file: a 14-byte file header, then the block unchanged. Nothing
// when the block cannot be wrapped (a short or unknown header, an embedded
// JPEG or PNG, a bit count outside 1..32, a colour table past the block, or
// a file too large for the header's 32-bit size).
std::optional<std::vector<std::uint8_t>> dib_to_bmp(std::span<const std::uint8_t> block);

}  // namespace pn::desktop::clipboard
