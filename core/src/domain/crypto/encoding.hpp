#pragma once
// Text forms of bytes: lowercase hexadecimal, base64 with the standard
// alphabet and padding, and base64 with the URL-safe alphabet and no padding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pn::encoding {

std::string to_hex(std::span<const std::uint8_t> bytes);
// Either letter case; nothing for odd length or a non-hexadecimal character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
// As from_hex, and exactly N bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex_array(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}
// Exactly `length` characters, each 0-9 or a-f.
bool is_lower_hex(std::string_view text, std::size_t length);
// Any length, each character 0-9 or a-f.
bool is_lower_hex(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Refuses other characters, missing padding and non-zero trailing bits.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Refuses padding, other characters and non-zero trailing bits.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace pn::encoding
