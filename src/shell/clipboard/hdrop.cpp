#include "shell/clipboard/hdrop.hpp"

#include <string_view>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "shell/clipboard/utf16.hpp"

namespace pn::desktop::clipboard {

namespace {

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Splits units at NUL: an empty name ends the list, a last name without its
// NUL still counts.
template <typename Unit, typename Take>
void split_names(std::span<const Unit> units, Take&& take) {
  std::size_t start = 0, count = 0;
  for (std::size_t i = 0; i <= units.size() && count < kMaxDropNames; ++i) {
    if (i < units.size() && units[i] != 0) continue;
    if (i == start) return;  // an empty name, or the end right after a NUL
    take(units.subspan(start, i - start));
    ++count;
    start = i + 1;
  }
}

bool is_local_drive_path(std::string_view name) {
  return name.size() >= 3 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
         name[1] == ':' && (name[2] == '\\' || name[2] == '/');
}

}  // namespace

std::vector<std::string> hdrop_file_list(std::span<const std::uint8_t> block) {
  if (block.size() < kDropFilesHeader) return {};
  const std::uint32_t first = u32_at(block, 0);
  if (first < kDropFilesHeader || first > block.size()) return {};
  const bool wide = u32_at(block, 16) != 0;
  const auto names = block.subspan(first);
  std::vector<std::string> paths;
  if (wide) {
    if (names.size() < 2) return {};
    std::u16string units(names.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
      units[i] = static_cast<char16_t>(names[2 * i] | names[2 * i + 1] << 8);
    split_names(std::span<const char16_t>(units), [&](std::span<const char16_t> name) {
      paths.push_back(utf16_to_utf8({name.data(), name.size()}));
    });
  } else {
    for (std::uint8_t b : names)
      if (b >= 0x80) return {};
    split_names(names, [&](std::span<const std::uint8_t> name) {
      paths.emplace_back(reinterpret_cast<const char*>(name.data()), name.size());
    });
  }
  for (const auto& p : paths) {
    if (!is_local_drive_path(p)) {
      pn::log::warn(log_targets::desktop_lib_clipboard_win_hdrop,
                    "clipboard file list names a non-local path; the whole clip is ignored");
      return {};
    }
  }
  return paths;
}

std::vector<std::uint8_t> hdrop_payload(std::span<const std::string> paths) {
  std::vector<std::uint8_t> out;
  put_u32(out, static_cast<std::uint32_t>(kDropFilesHeader));
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, 1);
  auto unit = [&](char16_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (const auto& p : paths) {
    for (char16_t u : utf8_to_utf16(p))
      if (u != 0) unit(u);
    unit(0);
  }
  unit(0);
  return out;
}

}  // namespace pn::desktop::clipboard
