#include "commands/families.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> discovery_commands() {
  static const CommandRow rows[] = {
      {.name = "start_discovery", .async = not_built_async<>},
      {.name = "stop_discovery", .async = not_built_async<>},
      {.name = "is_discovering", .sync = not_built_sync<>},
      {.name = "register_unified_listeners", .sync = not_built_sync<>},
      {.name = "register_peer_phase_listener", .sync = not_built_sync<>},
      {.name = "list_unified_devices", .sync = not_built_sync<>},
      {.name = "unpair_device", .async = not_built_async<Req<"deviceId", std::string>>},
      {.name = "retry_connect", .async = not_built_async<Req<"deviceKey", std::string>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
