#include "commands/families.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> signal_commands() {
  static const CommandRow rows[] = {
      {.name = "set_signal_server", .async = not_built_async<Req<"url", std::string>>},
      {.name = "clear_signal_server", .sync = not_built_sync<>},
      {.name = "set_server_url", .sync = not_built_sync<Req<"url", std::string>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
