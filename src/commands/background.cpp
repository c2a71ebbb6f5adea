/*
 * Keeps the choice to run on after the window closes, and answers the page's permission questions
 * from a fixed table. The choice lives in two places with the opposite sense of the page's switch:
 * the QUIT_ON_CLOSE flag of the running program and a marker file in the app directory. The setter
 * changes the file first and the flag last, so a failed write or removal leaves the running
 * program as it was.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "commands/families.hpp"
#include "commands/launch.hpp"
#include "commands/lifecycle.hpp"
#include "state/core_state.hpp"

namespace pn::desktop::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerText = "quit-on-close\n";

// The permission keys in the page's order, with the settings pane of this
// desktop's settings program that governs each and what this desktop gives:
// the network needs no grant; notifications are the desktop's to allow; this
// program has no Bluetooth LE stack and uses no camera.
struct PermissionPane {
  std::string_view key;
  std::string_view pane;
  std::string_view status;
};
// A row's key is what the page sends and its pane is what the settings program is given:
// "local-network" opens "network".
constexpr std::array<PermissionPane, 4> kPanes{{
    {"notifications", "notifications", "unknown"},
    {"local-network", "network", "granted"},
    {"bluetooth", "bluetooth", "unsupported"},
    {"camera", "camera", "denied"},
}};

Outcome get_run_in_background(CommandCtx&) { return Json(!QUIT_ON_CLOSE.load()); }

Outcome set_run_in_background(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(enabled, c.args().required<bool>("enabled"));
  // Copies the path while the lock is held; the lock is released at the end of this statement,
  // before the file work.
  const auto dir = *state->app_dir.lock();
  if (!dir) return reject(ErrorKind::Internal, "core not initialised");
  const fs::path marker = *dir / std::string(kQuitOnCloseMarker);
  if (enabled) {
    std::error_code ec;
    // Removing a marker that does not exist sets no error, so enabling twice succeeds.
    fs::remove(marker, ec);
    if (ec) return reject(ErrorKind::Io, fmt::format("persist background pref: {}", ec.message()));
  } else {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out.write(kMarkerText.data(), static_cast<std::streamsize>(kMarkerText.size()));
    // Closed before the stream is tested: the few bytes may sit in the buffer until now, and a
    // failed flush shows only after the close.
    out.close();
    if (!out) {
      const std::error_code ec(errno, std::generic_category());
      return reject(ErrorKind::Io, fmt::format("persist background pref: {}", ec.message()));
    }
  }
  QUIT_ON_CLOSE.store(!enabled);
  return Json(nullptr);
}

// Nothing here asks the system: each key says what this desktop gives.
Outcome permission_status(CommandCtx&) {
  Json rows = Json::array();
  for (const auto& p : kPanes) rows.push_back(Json{{"key", p.key}, {"status", p.status}});
  return rows;
}

Outcome open_system_settings(CommandCtx& c) {
  PN_TRY(pane, c.args().required<std::string>("pane"));
  // Only keys from the table are accepted, so text from the page never reaches the settings
  // launcher itself.
  const auto* found = std::find_if(kPanes.begin(), kPanes.end(), [&](const auto& p) { return p.key == pane; });
  if (found == kPanes.end()) return reject(ErrorKind::InvalidArgument, "unknown settings pane: " + pane);
  if (!launch::start_settings(found->pane)) return reject(ErrorKind::InvalidArgument, "no settings launcher");
  return Json(nullptr);
}

Outcome open_grant_settings(CommandCtx&) {
  return reject(ErrorKind::InvalidArgument, "no permission page on this host");
}

Outcome grant_settings_supported(CommandCtx&) { return Json(false); }

}  // namespace

std::span<const CommandRow> background_commands() {
  static const CommandRow rows[] = {
      {.name = "get_run_in_background", .sync = get_run_in_background},
      {.name = "set_run_in_background", .sync = set_run_in_background},
      {.name = "permission_status", .sync = permission_status},
      {.name = "open_system_settings", .sync = open_system_settings},
      {.name = "open_grant_settings", .sync = open_grant_settings},
      {.name = "grant_settings_supported", .sync = grant_settings_supported},
  };
  return rows;
}

}  // namespace pn::desktop::commands
