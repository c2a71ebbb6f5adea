/*
 * Turns a name offered by a peer into one that can be saved, then picks a path for it.
 * safe_file_name reduces and checks the name; unique_download_path expects its result, since it
 * joins the name to the directory without checking it again. Both shorten through utf8_prefix, so
 * a cut does not split a character. No state is kept between calls.
 */
#include "transfer/download_names.hpp"

#include <fmt/format.h>

#include "domain/record/text.hpp"

namespace pn::transfer {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

namespace {

// The longest prefix of `text` of at most `max` bytes that ends on a
// character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[n] is the first byte left out; while it is a continuation byte, the cut moves back. With
  // a two-byte character at 254 and 255 and a max of 255, n drops to 254 and the whole character
  // goes.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

std::string fit_name_limit(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && name.size() - dot <= kMaxKeptExtension) {
    const std::string_view ext = name.substr(dot);
    // A 300-byte name ending in ".jpeg" keeps 250 bytes of stem.
    return std::string(utf8_prefix(name.substr(0, dot), kMaxNameBytes - ext.size())) + std::string(ext);
  }
  return std::string(utf8_prefix(name, kMaxNameBytes));
}

std::optional<std::string> safe_file_name(std::string_view offered) {
  while (!offered.empty() && is_separator(offered.back())) offered.remove_suffix(1);
  std::size_t start = offered.size();
  while (start > 0 && !is_separator(offered[start - 1])) --start;
  const std::string_view last = offered.substr(start);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  if (!record::valid_utf8(last)) return std::nullopt;
  for (char c : last) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without the cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::nullopt;
  }
  return fit_name_limit(last);
}

std::string numbered_name(std::string_view name, std::uint64_t n) {
  const std::string tag = fmt::format(" ({})", n);
  const std::size_t dot = name.rfind('.');
  std::string_view stem = name;
  std::string_view ext;  // with its dot
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // The stem gives way so the number fits the file system's name limit; an
  // extension too long to leave room for any stem goes with it.
  if (tag.size() + ext.size() >= kMaxNameBytes) {
    stem = name;
    ext = {};
  }
  // The test above keeps this subtraction from wrapping: " (2)" and ".txt" leave 247 bytes for the
  // stem.
  stem = utf8_prefix(stem, kMaxNameBytes - tag.size() - ext.size());
  return fmt::format("{}{}{}", stem, tag, ext);
}

std::filesystem::path unique_download_path(StorageBackend& host, const std::filesystem::path& download_dir,
                                           std::string_view safe_name, std::int64_t unix_ms) {
  auto plain = download_dir / std::string(safe_name);
  if (!host.metadata(plain)) return plain;
  for (std::uint32_t n = 2; n <= kMaxNumberedName; ++n) {
    auto p = download_dir / numbered_name(safe_name, n);
    if (!host.metadata(p)) return p;
  }
  // A negative time becomes 0, as the cast would turn it into a huge number.
  return download_dir / numbered_name(safe_name, static_cast<std::uint64_t>(unix_ms < 0 ? 0 : unix_ms));
}

}  // namespace pn::transfer
