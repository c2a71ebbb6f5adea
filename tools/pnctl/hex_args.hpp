#pragma once
// Argument helpers shared by the pnctl subcommands: hexadecimal byte
// arguments and small integers.

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/crypto/encoding.hpp"

namespace pnctl {

inline std::optional<std::vector<std::uint8_t>> hex_arg(const std::string& s) { return pn::encoding::from_hex(s); }

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_arg_n(const std::string& s) {
  return pn::encoding::from_hex_array<N>(s);
}

template <class T>
std::optional<T> int_arg(const std::string& s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace pnctl
