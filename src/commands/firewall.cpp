#include "commands/families.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> firewall_commands() {
  static const CommandRow rows[] = {
      {.name = "firewall_status", .async = not_built_async<>},
      {.name = "firewall_open_ports", .async = not_built_async<>},
      {.name = "open_firewall_settings", .sync = not_built_sync<>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
