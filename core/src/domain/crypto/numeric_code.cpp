/*
 * Joins id and key, runs both HKDF steps over them and renders the start of the output as decimal
 * text.
 */
#include "domain/crypto/numeric_code.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/crypto/kdf.hpp"

namespace pn::crypto {

std::string numeric_code_text(const std::array<std::uint8_t, 4>& raw) {
  const std::uint32_t value = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                              (std::uint32_t{raw[2]} << 8) | std::uint32_t{raw[3]};
  // Bytes 00 0F 42 47 make 1000007, which leaves 7 and prints as "000007".
  return fmt::format("{:06}", value % 1'000'000u);
}

NumericCode derive_numeric_code(std::string_view label, std::span<const std::uint8_t, 16> id,
                                std::span<const std::uint8_t, 32> key) {
  std::array<std::uint8_t, 48> ikm{};
  std::copy(id.begin(), id.end(), ikm.begin());
  // The key starts right after the 16 id bytes; both lengths are fixed, so the join is unambiguous
  // without a separator.
  std::copy(key.begin(), key.end(), ikm.begin() + 16);
  const std::array<std::uint8_t, 32> salt{};
  const auto prk = kdf::hkdf_extract(salt, ikm);
  const auto okm = kdf::hkdf_expand32(prk, label);
  NumericCode out;
  std::copy_n(okm.span().begin(), 4, out.raw.begin());
  out.text = numeric_code_text(out.raw);
  return out;
}

}  // namespace pn::crypto
