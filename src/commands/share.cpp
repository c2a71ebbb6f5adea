#include "commands/families.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> share_commands() {
  static const CommandRow rows[] = {
      {.name = "share_create", .async = not_built_async<Req<"paths", std::vector<std::string>>>},
      {.name = "share_list", .sync = not_built_sync<>},
      {.name = "share_revoke", .async = not_built_async<Req<"shareId", std::string>>},
      {.name = "open_external", .sync = not_built_sync<Req<"url", std::string>>},
      {.name = "take_deep_link", .sync = not_built_sync<>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
