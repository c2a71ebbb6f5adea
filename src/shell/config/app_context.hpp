#pragma once
// The application context: the application's identity, its two windows with
// their settings, the default window icon, the permission table and the
// embedded UI files. Fixed when the program is built; built once per process.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "domain/version.hpp"
#include "shell/config/permissions.hpp"
#include "shell/ui_files/ui_files.hpp"

namespace pn::desktop::config {

inline constexpr std::string_view kProductName = "pellun";
inline constexpr std::string_view kIdentifier = "com.pellun.app";
inline constexpr std::string_view kVersion = pn::kVersion;
inline constexpr std::string_view kPackageName = "pellun-desktop";
// The page's background (--bg of its theme): the views and windows show it
// before the page's first paint.
inline constexpr std::string_view kBackgroundColour = "#0a0a0b";

// Our origin: the page is served from "pellun://app/".
inline constexpr std::string_view kScheme = "pellun";
inline constexpr std::string_view kOriginHost = "app";
inline constexpr std::string_view kOrigin = "pellun://app";
inline constexpr std::string_view kStartUrl = "pellun://app/index.html";

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view page;  // path of the embedded page
  int width = 0;          // inner size, logical pixels
  int height = 0;
  bool visible = true;
  bool resizable = true;
  bool always_on_top = false;
  bool decorations = true;
  bool focus = true;
  bool skip_taskbar = false;
  bool file_drop = true;     // dropped files reach the page as paths, not as a browser drop
  bool zoom_hotkeys = false;
};

inline constexpr std::array<WindowConfig, 2> kWindows = {{
    {"main", "pellun", "index.html", 980, 720, true, true, false, true, true, false, true, false},
    {"quicksend", "Quick send", "index.html", 420, 560, false, false, true, true, true, false, true, false},
}};

struct Icon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // rows top to bottom, R G B A
};

struct AppContext {
  std::span<const WindowConfig> windows;
  std::span<const Grant> permissions;
  Icon default_window_icon;
  const ui_files::UiFileTable* ui_files = nullptr;
};

// The 32 x 32 default window icon: a near-black rounded square with two
// lime-green arrows, right above left.
Icon default_window_icon();

AppContext generated_context(const ui_files::UiFileTable& files);

}  // namespace pn::desktop::config
