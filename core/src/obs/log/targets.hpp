// The log targets that several sources write to, named once: a source that
// defined its own copy held the batches it could share apart.
#pragma once

#include <string_view>

namespace pn::log_targets {

inline constexpr std::string_view desktop = "pn::desktop";
inline constexpr std::string_view desktop_clipboard = "pn::desktop::clipboard";
inline constexpr std::string_view desktop_lib_clipboard = "pellun_desktop_lib::clipboard";
inline constexpr std::string_view desktop_lib_clipboard_clip_items = "pellun_desktop_lib::clipboard::clip_items";
inline constexpr std::string_view desktop_lib_clipboard_dialog = "pellun_desktop_lib::clipboard::dialog";
inline constexpr std::string_view desktop_lib_clipboard_formats = "pellun_desktop_lib::clipboard::formats";
inline constexpr std::string_view desktop_lib_clipboard_placeholders = "pellun_desktop_lib::clipboard::placeholders";
inline constexpr std::string_view desktop_lib_clipboard_publish = "pellun_desktop_lib::clipboard::publish";
inline constexpr std::string_view desktop_lib_clipboard_watcher = "pellun_desktop_lib::clipboard::watcher";
inline constexpr std::string_view desktop_lib_clipboard_win_hdrop = "pellun_desktop_lib::clipboard::win::hdrop";
inline constexpr std::string_view desktop_lib_clipboard_win_image = "pellun_desktop_lib::clipboard::win::image";
inline constexpr std::string_view desktop_lib_clipboard_win_ole = "pellun_desktop_lib::clipboard::win::ole";
inline constexpr std::string_view desktop_lib_clipboard_win_stream = "pellun_desktop_lib::clipboard::win::stream";
inline constexpr std::string_view desktop_lib_clipboard_x11 = "pellun_desktop_lib::clipboard::x11";
inline constexpr std::string_view desktop_lib_commands_launch = "pellun_desktop_lib::commands::launch";
inline constexpr std::string_view desktop_quit_guard = "pn::desktop::quit_guard";
inline constexpr std::string_view desktop_tray = "pn::desktop::tray";
inline constexpr std::string_view domain_candidate = "pn::domain::candidate";
inline constexpr std::string_view platform_data_protection = "pn::platform::data_protection";
inline constexpr std::string_view store = "pn::store";
inline constexpr std::string_view svc_account = "pn::svc::account";
inline constexpr std::string_view svc_account_link = "pn::svc::account_link";
inline constexpr std::string_view svc_control = "pn::svc::control";
inline constexpr std::string_view svc_discovery = "pn::svc::discovery";
inline constexpr std::string_view svc_enroll = "pn::svc::enroll";
inline constexpr std::string_view svc_friends = "pn::svc::friends";
inline constexpr std::string_view svc_identity = "pn::svc::identity";
inline constexpr std::string_view svc_nearby = "pn::svc::nearby";
inline constexpr std::string_view svc_pairing = "pn::svc::pairing";
inline constexpr std::string_view svc_peers = "pn::svc::peers";
inline constexpr std::string_view svc_quick_share = "pn::svc::quick_share";
inline constexpr std::string_view svc_sessions = "pn::svc::sessions";
inline constexpr std::string_view transport_webrtc = "pn::transport::webrtc";
inline constexpr std::string_view wire_ble = "pn::wire::ble";
inline constexpr std::string_view wire_lan = "pn::wire::lan";
inline constexpr std::string_view wire_mirror = "pn::wire::mirror";
inline constexpr std::string_view wire_server_signal = "pn::wire::server_signal";

}  // namespace pn::log_targets
