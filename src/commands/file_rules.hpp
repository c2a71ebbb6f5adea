#pragma once
// What the file commands allow: a path only inside the download directory
// (by its canonical form), no file that would run as a program when opened,
// and typed text staged in a folder and file only this user can reach.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/error.hpp"

namespace pn::desktop::files {

inline constexpr std::string_view kStagePrefix = "pellun-text-";
inline constexpr std::string_view kStageFile = "message.txt";

// The canonical path when it lies inside the canonical download directory
// (component by component; the directory itself counts). Io "download dir
// unavailable: {}", Io "file is no longer there: {}", InvalidArgument
// "refusing to open a path outside the download folder".
std::expected<std::filesystem::path, DesktopError> resolve_inside_download_dir(std::string_view path,
                                                                              const std::filesystem::path& dir);

// Whether the canonical component list of `path` starts with that of `dir`.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& dir);

// A file that opening would run: an executable extension (Windows' and this
// desktop's: .desktop, scripts, .AppImage, .jar, ...) or, for anything but a
// folder, an execute bit. InvalidArgument "executable file — pellun will not
// launch it; use Show in folder instead".
std::optional<DesktopError> refuse_runnable(const std::filesystem::path& canonical);

// "pellun-text-{pid}-{ns}" (0700, made only when new) in the temporary
// folder and "message.txt" in it (0600, O_EXCL|O_NOFOLLOW) holding exactly
// the text; the file's path. Io "stage text: {}".
std::expected<std::string, DesktopError> stage_text(std::string_view text,
                                                     std::optional<std::filesystem::path> temp_dir = std::nullopt);

// Removes this user's staged-text folders that other processes left in the
// temporary folder (real folders only, never through a link).
void remove_stale_staged(std::optional<std::filesystem::path> temp_dir = std::nullopt);

}  // namespace pn::desktop::files
