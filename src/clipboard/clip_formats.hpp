#pragma once
// What the system clipboard offers, judged by its target names, and the
// payloads of the formats this program reads and serves: text as UTF-8, a
// file list as text/uri-list with x-special/gnome-copied-files ("copy" or
// "cut"), images as image/png or image/bmp. Pure: the X11 side hands in
// names and bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pn::desktop::clipboard {

inline constexpr std::string_view kUtf8String = "UTF8_STRING";
inline constexpr std::string_view kTextPlainUtf8 = "text/plain;charset=utf-8";
inline constexpr std::string_view kUriList = "text/uri-list";
inline constexpr std::string_view kGnomeCopiedFiles = "x-special/gnome-copied-files";
inline constexpr std::string_view kImagePng = "image/png";
inline constexpr std::string_view kImageBmp = "image/bmp";
// Content that clipboard monitors leave alone (password managers set it).
inline constexpr std::string_view kExclusionMarker = "x-kde-passwordManagerHint";

// Caps of one read, counted as the bytes arrive.
inline constexpr std::size_t kMaxTargets = 128;
inline constexpr std::size_t kFileListCap = 1'048'576;
inline constexpr std::size_t kTextCap = 8'388'608;
inline constexpr std::size_t kImageCap = 67'108'864;
inline constexpr std::size_t kMaxFileNames = 4096;

enum class ClipRule { Ignore, Files, Text, Image };

struct ReadPlan {
  ClipRule rule = ClipRule::Ignore;
  std::string target;       // the format to convert
  std::size_t cap = 0;
  bool check_cut = false;   // read x-special/gnome-copied-files first
  std::string extension;    // images: "png" or "bmp"
};

// The first rule that applies: 128 targets or more, or the exclusion
// marker, ignore the clip; then a file list, text, a PNG, a bitmap.
ReadPlan plan_read(std::span<const std::string> targets);

// x-special/gnome-copied-files whose first line is "cut": a move, ignored.
bool is_cut(std::string_view gnome_copied_files);

// The local paths of a text/uri-list, in order, at most the first 4096 (the
// rest is not read): comment lines and blank lines skipped, file URIs whose
// host is empty, "localhost" or this host's name, percent-decoded. Any other
// entry (another scheme, a remote host, a relative or NUL-bearing path, a
// bad escape) empties the list with a warning.
std::vector<std::string> uri_list_paths(std::string_view uri_list);
std::vector<std::string> uri_list_paths(std::string_view uri_list, std::string_view this_host);

// This host's name (gethostname), empty when it cannot be read.
std::string this_host_name();

// "file://" URIs of absolute paths, each line ended by CRLF.
std::string uri_list_payload(std::span<const std::string> paths);
// "copy" then one URI a line, no final line end.
std::string gnome_copied_files_payload(std::span<const std::string> paths);

// Text as read from the selection: it ends at the first NUL; invalid UTF-8
// becomes U+FFFD.
std::string text_from_selection(std::span<const std::uint8_t> bytes);

}  // namespace pn::desktop::clipboard
