#include "commands/families.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> background_commands() {
  static const CommandRow rows[] = {
      {.name = "get_run_in_background", .sync = not_built_sync<>},
      {.name = "set_run_in_background", .sync = not_built_sync<Req<"enabled", bool>>},
      {.name = "permission_status", .sync = not_built_sync<>},
      {.name = "open_system_settings", .sync = not_built_sync<Req<"pane", std::string>>},
      {.name = "open_grant_settings", .sync = not_built_sync<>},
      {.name = "grant_settings_supported", .sync = not_built_sync<>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
