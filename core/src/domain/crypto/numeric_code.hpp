#pragma once
// A six-digit code two devices derive from an id and a public key: the
// first four bytes of HKDF-SHA256 (zero salt, the caller's label as info)
// over id || key, big-endian, modulo 1,000,000.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pn::crypto {

struct NumericCode {
  std::array<std::uint8_t, 4> raw{};
  std::string text;  // six ASCII digits, leading zeros kept
};

NumericCode derive_numeric_code(std::string_view label, std::span<const std::uint8_t, 16> id,
                                std::span<const std::uint8_t, 32> key);
// The code text of four raw bytes.
std::string numeric_code_text(const std::array<std::uint8_t, 4>& raw);

}  // namespace pn::crypto
