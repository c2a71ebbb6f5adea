#include "commands/families.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> nearby_commands() {
  static const CommandRow rows[] = {
      {.name = "register_nearby_listeners", .sync = not_built_sync<>},
      {.name = "get_nearby_device_id", .sync = not_built_sync<>},
      {.name = "get_nearby_tls_fingerprint", .sync = not_built_sync<>},
      {.name = "is_nearby_visible", .sync = not_built_sync<>},
      {.name = "is_nearby_discovering", .sync = not_built_sync<>},
      {.name = "set_nearby_visible", .async = not_built_async<Req<"visible", bool>, Req<"timeoutSecs", std::uint32_t>>},
      {.name = "start_nearby_discovery", .async = not_built_async<>},
      {.name = "stop_nearby_discovery", .async = not_built_async<>},
      {.name = "get_pairing_qr", .async = not_built_async<>},
      {.name = "begin_pairing", .async = not_built_async<Req<"deviceId", std::string>>},
      {.name = "begin_pairing_from_qr", .async = not_built_async<Req<"qrPayload", std::string>>},
      {.name = "confirm_pairing_sas", .async = not_built_async<Req<"pairingId", std::string>, Req<"expectedSas", std::vector<std::string>>>},
      {.name = "cancel_pairing", .async = not_built_async<Req<"pairingId", std::string>>},
      {.name = "accept_nearby_incoming", .async = not_built_async<Req<"sessionId", std::string>>},
      {.name = "reject_incoming", .async = not_built_async<Req<"sessionId", std::string>>},
      {.name = "quick_share_show", .async = not_built_async<>},
      {.name = "quick_share_cancel", .sync = not_built_sync<>},
      {.name = "quick_share_begin_from_scan", .async = not_built_async<Req<"payload", std::string>>},
      {.name = "quick_share_begin_from_code", .async = not_built_async<Req<"code", std::string>>},
      {.name = "quick_share_confirm_sas", .async = not_built_async<Req<"expectedSas", std::vector<std::string>>>},
      {.name = "end_quick_share", .sync = not_built_sync<>},
      {.name = "peer_wifi_capabilities", .sync = not_built_sync<>},
      {.name = "respond_peer_wifi_consent", .sync = not_built_sync<Req<"sessionId", std::string>, Req<"accept", bool>>},
      {.name = "open_wifi_settings", .async = not_built_async<>},
      {.name = "local_path_offers", .sync = not_built_sync<Req<"deviceId", std::string>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
