#include "transfer/download_names.hpp"

#include <fmt/format.h>

#include "domain/record/text.hpp"

namespace pn::transfer {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::optional<std::string> safe_file_name(std::string_view offered) {
  while (!offered.empty() && is_separator(offered.back())) offered.remove_suffix(1);
  std::size_t start = offered.size();
  while (start > 0 && !is_separator(offered[start - 1])) --start;
  const std::string_view last = offered.substr(start);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  if (!record::valid_utf8(last)) return std::nullopt;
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
