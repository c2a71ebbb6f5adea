#include "commands/families.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> notify_commands() {
  static const CommandRow rows[] = {
      {.name = "os_notify", .async = not_built_async<Req<"kind", std::string>, Req<"tag", std::string>, Req<"title", std::string>, Req<"body", std::string>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
