#include "commands/families.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> ble_commands() {
  static const CommandRow rows[] = {
      {.name = "set_ble_visible", .sync = not_built_sync<Req<"mode", std::string>>},
      {.name = "start_ble_control", .async = not_built_async<>},
      {.name = "stop_ble_control", .async = not_built_async<>},
      {.name = "ble_plane_state", .sync = not_built_sync<>},
      {.name = "ble_begin_connect", .sync = not_built_sync<Req<"deviceId", std::string>>},
      {.name = "begin_pairing_over_ble", .async = not_built_async<Req<"deviceId", std::string>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
