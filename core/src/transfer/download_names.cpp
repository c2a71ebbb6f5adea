#include "transfer/download_names.hpp"

#include <fmt/format.h>

namespace pn::transfer {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    // Overlong forms and surrogates are not UTF-8 either.
    if (n == 2 && c < 0xC2) return false;
    if (n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return false;
    }
    if (n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) return false;
    }
    i += n;
  }
  return true;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::optional<std::string> safe_file_name(std::string_view offered) {
  while (!offered.empty() && is_separator(offered.back())) offered.remove_suffix(1);
  std::size_t start = offered.size();
  while (start > 0 && !is_separator(offered[start - 1])) --start;
  const std::string_view last = offered.substr(start);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  if (!valid_utf8(last)) return std::nullopt;
  for (char c : last) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::nullopt;
  }
  return std::string(last);
}

std::string numbered_name(std::string_view name, std::uint64_t n) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
}

std::filesystem::path unique_download_path(StorageBackend& host, const std::filesystem::path& download_dir,
                                           std::string_view safe_name, std::int64_t unix_ms) {
  auto plain = download_dir / std::string(safe_name);
  if (!host.metadata(plain)) return plain;
  for (std::uint32_t n = 2; n <= kMaxNumberedName; ++n) {
    auto p = download_dir / numbered_name(safe_name, n);
    if (!host.metadata(p)) return p;
  }
  return download_dir / numbered_name(safe_name, static_cast<std::uint64_t>(unix_ms < 0 ? 0 : unix_ms));
}

}  // namespace pn::transfer
