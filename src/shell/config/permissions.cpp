/*
 * Decides whether a window's page may call a shell operation, using a constant table with one flag
 * per window. Refusal is the default: an unlisted name, an unknown window label, a foreign origin
 * and a cleared flag all end in the same answer. The table is never modified, so lookups need no
 * lock.
 */
#include "shell/config/permissions.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace pn::desktop::config {
namespace {

// Grants the operation to both windows; an entry meant for one window spells out its Grant
// instead.
constexpr Grant both(std::string_view op) { return {op, true, true}; }

// The array takes its size from the entries. Their order does not affect a decision as long as
// each name appears once, because the search stops at the first match.
constexpr std::array kTable = {
    // events
    both("event:emit"), both("event:emit_to"), both("event:listen"), both("event:unlisten"),
    // window queries
    both("window:activity_name"), both("window:available_monitors"), both("window:current_monitor"),
    both("window:cursor_position"), both("window:get_all_windows"), both("window:inner_position"),
    both("window:inner_size"), both("window:is_always_on_top"), both("window:is_closable"),
    both("window:is_decorated"), both("window:is_enabled"), both("window:is_focused"),
    both("window:is_fullscreen"), both("window:is_maximizable"), both("window:is_maximized"),
    both("window:is_minimizable"), both("window:is_minimized"), both("window:is_resizable"),
    both("window:is_visible"), both("window:monitor_from_point"), both("window:outer_position"),
    both("window:outer_size"), both("window:primary_monitor"), both("window:scale_factor"),
    both("window:scene_identifier"), both("window:theme"), both("window:title"),
    both("window:internal_toggle_maximize"),
    // hiding a window: the quick-send page only
    Grant{"window:hide", false, true},
    // web-view queries
    both("webview:get_all_webviews"), both("webview:webview_position"), both("webview:webview_size"),
    both("webview:internal_toggle_devtools"),
    // application information
    both("app:name"), both("app:version"), both("app:identifier"), both("app:bundle_type"),
    both("app:shell_version"), both("app:supports_multiple_windows"), both("app:register_listener"),
    both("app:remove_listener"),
    // images
    both("image:new"), both("image:from_bytes"), both("image:from_path"), both("image:rgba"), both("image:size"),
    // menus
    both("menu:append"), both("menu:create_default"), both("menu:get"), both("menu:insert"),
    both("menu:is_checked"), both("menu:is_enabled"), both("menu:items"), both("menu:new"), both("menu:popup"),
    both("menu:prepend"), both("menu:remove"), both("menu:remove_at"), both("menu:set_accelerator"),
    both("menu:set_as_app_menu"), both("menu:set_as_help_menu"), both("menu:set_as_window_menu"),
    both("menu:set_as_windows_menu"), both("menu:set_checked"), both("menu:set_enabled"),
    both("menu:set_icon"), both("menu:set_text"), both("menu:text"),
    // tray
    both("tray:get_by_id"), both("tray:new"), both("tray:remove_by_id"), both("tray:set_icon"),
    both("tray:set_icon_as_template"), both("tray:set_icon_with_as_template"), both("tray:set_menu"),
    both("tray:set_show_menu_on_left_click"), both("tray:set_temp_dir_path"), both("tray:set_title"),
    both("tray:set_tooltip"), both("tray:set_visible"),
    // paths
    both("path:basename"), both("path:dirname"), both("path:extname"), both("path:is_absolute"),
    both("path:join"), both("path:normalize"), both("path:resolve"), both("path:resolve_directory"),
    // resources
    both("resources:close"),
    // native dialogs
    both("dialog:message"), both("dialog:open"),
};

// Adding or removing an entry stops the build until this number is changed too, so a grant cannot
// slip in or vanish unnoticed. The header's comment repeats the count and has to follow.
static_assert(kTable.size() == 95);

}  // namespace

// The span points at static storage and stays valid for the life of the program.
std::span<const Grant> permission_table() { return kTable; }

std::optional<std::string> check_shell_operation(std::string_view operation, std::string_view window_label,
                                                 bool local_origin) {
  // Names must match exactly, including case; there are no prefixes or wildcards, so a grant for
  // "menu:set_icon" says nothing about other menu operations.
  const auto it = std::find_if(kTable.begin(), kTable.end(), [&](const Grant& g) { return g.operation == operation; });
  // The test against end() must stay first, since the later terms read through the iterator. For
  // "window:hide" from a local page, "quicksend" passes, while "main" is refused because its flag
  // is false.
  const bool granted = it != kTable.end() && local_origin &&
                       ((window_label == "main" && it->main) || (window_label == "quicksend" && it->quicksend));
  if (granted) return std::nullopt;
  // The text names the operation but not which condition failed.
  return fmt::format("Command {} not allowed by ACL", operation);
}

}  // namespace pn::desktop::config
