#include "clipboard/clip_formats.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "domain/record/text.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::desktop::clipboard {

namespace {

bool has(std::span<const std::string> targets, std::string_view name) {
  return std::find(targets.begin(), targets.end(), name) != targets.end();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool same_host(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The path of one file URI, or nothing when it is not a local absolute path.
std::optional<std::string> local_path(std::string_view uri, std::string_view this_host) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || !std::equal(kScheme.begin(), kScheme.end(), uri.begin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
      }))
    return std::nullopt;
  uri.remove_prefix(kScheme.size());
  const auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && !same_host(host, "localhost") && (this_host.empty() || !same_host(host, this_host)))
    return std::nullopt;
  uri.remove_prefix(slash);
  std::string path;
  path.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%') {
      if (i + 2 >= uri.size()) return std::nullopt;
      const int hi = hex_digit(uri[i + 1]), lo = hex_digit(uri[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      path.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (uri[i] == '?' || uri[i] == '#') {
      return std::nullopt;
    } else {
      path.push_back(uri[i]);
    }
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    if (unreserved(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri;
}

}  // namespace

ReadPlan plan_read(std::span<const std::string> targets) {
  ReadPlan plan;
  if (targets.size() >= kMaxTargets || has(targets, kExclusionMarker)) return plan;
  if (has(targets, kUriList)) {
    plan = {ClipRule::Files, std::string(kUriList), kFileListCap, has(targets, kGnomeCopiedFiles), {}};
  } else if (has(targets, kUtf8String) || has(targets, kTextPlainUtf8)) {
    plan = {ClipRule::Text, std::string(has(targets, kUtf8String) ? kUtf8String : kTextPlainUtf8), kTextCap, false, {}};
  } else if (has(targets, kImagePng)) {
    plan = {ClipRule::Image, std::string(kImagePng), kImageCap, false, "png"};
  } else if (has(targets, kImageBmp)) {
    plan = {ClipRule::Image, std::string(kImageBmp), kImageCap, false, "bmp"};
  }
  return plan;
}

bool is_cut(std::string_view gnome_copied_files) {
  const auto end = gnome_copied_files.find_first_of("\r\n");
  return gnome_copied_files.substr(0, end) == "cut";
}

std::string this_host_name() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

std::vector<std::string> uri_list_paths(std::string_view uri_list) { return uri_list_paths(uri_list, this_host_name()); }

std::vector<std::string> uri_list_paths(std::string_view uri_list, std::string_view this_host) {
  std::vector<std::string> paths;
  while (!uri_list.empty() && paths.size() < kMaxFileNames) {
    const auto end = uri_list.find('\n');
    std::string_view line = uri_list.substr(0, end);
    uri_list.remove_prefix(end == std::string_view::npos ? uri_list.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto path = local_path(line, this_host);
    if (!path) {
      pn::log::warn(log_targets::desktop_lib_clipboard_formats,
                    "clipboard file list names a non-local path; the whole clip is ignored");
      return {};
    }
    paths.push_back(std::move(*path));
  }
  return paths;
}

std::string uri_list_payload(std::span<const std::string> paths) {
  std::string out;
  for (const auto& p : paths) out += file_uri(p) + "\r\n";
  return out;
}

std::string gnome_copied_files_payload(std::span<const std::string> paths) {
  std::string out = "copy";
  for (const auto& p : paths) out += "\n" + file_uri(p);
  return out;
}

std::string text_from_selection(std::span<const std::uint8_t> bytes) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  raw = raw.substr(0, raw.find('\0'));
  return pn::record::replace_invalid_utf8(raw);
}

}  // namespace pn::desktop::clipboard
