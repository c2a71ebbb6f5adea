/*
 * Builds the descriptor block in two passes: the first checks and converts every path, the second
 * writes the fixed-size records. One unsuitable path rejects the whole list, so record i always
 * describes files[i].
 */
#include "shell/clipboard/file_group.hpp"

#include <string_view>

#include "shell/clipboard/utf16.hpp"

namespace pn::desktop::clipboard {

namespace {

constexpr std::uint32_t kFlags = 0x80004040;  // wide names, progress UI, file size
constexpr std::uint32_t kNormalFile = 0x80;
constexpr std::size_t kNameUnits = 260;

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Splits at each slash, so "a//b" and "a/" fail on an empty part. Bytes of 128 and up pass, which
// lets non-ASCII names through.
bool describable(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (unsigned char c : path)
    if (c < 32 || c == '\\' || c == '"' || c == '<' || c == '>' || c == ':' || c == '|' || c == '?' || c == '*')
      return false;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> file_group_descriptor(std::span<const promise_plan::AnnouncedFile> files) {
  if (files.empty() || files.size() > kMaxDescribedFiles) return std::nullopt;
  std::vector<std::u16string> names;
  names.reserve(files.size());
  for (const auto& f : files) {
    if (!describable(f.path)) return std::nullopt;
    std::u16string name = utf8_to_utf16(f.path);
    for (auto& u : name)
      if (u == u'/') u = u'\\';
    // At most 259 units leaves one zero unit as terminator: the name field starts at 72, and 72 +
    // 2 * 260 is exactly 592.
    if (name.size() >= kNameUnits) return std::nullopt;
    names.push_back(std::move(name));
  }
  // Zero-filled, so unwritten fields and the rest of each name stay 0.
  std::vector<std::uint8_t> block(4 + kFileDescriptorSize * files.size(), 0);
  put_u32(block, 0, static_cast<std::uint32_t>(files.size()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::size_t at = 4 + kFileDescriptorSize * i;
    put_u32(block, at, kFlags);
    put_u32(block, at + 36, kNormalFile);
    // High half first: 5368709120 bytes is stored as 1, then 1073741824.
    put_u32(block, at + 64, static_cast<std::uint32_t>(files[i].size >> 32));
    put_u32(block, at + 68, static_cast<std::uint32_t>(files[i].size));
    for (std::size_t k = 0; k < names[i].size(); ++k) {
      block[at + 72 + 2 * k] = static_cast<std::uint8_t>(names[i][k] & 0xFF);
      block[at + 72 + 2 * k + 1] = static_cast<std::uint8_t>(names[i][k] >> 8);
    }
  }
  return block;
}

}  // namespace pn::desktop::clipboard
