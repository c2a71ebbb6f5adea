#include "commands/families.hpp"
#include "commands/file_args.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> groups_commands() {
  static const CommandRow rows[] = {
      {.name = "list_groups", .async = not_built_async<>},
      {.name = "refresh_groups", .async = not_built_async<>},
      {.name = "create_group", .async = not_built_async<Req<"name", std::string>, Req<"memberAccountIds", std::vector<std::string>>>},
      {.name = "update_group", .async = not_built_async<Req<"groupId", std::string>, Req<"name", std::string>, Req<"memberAccountIds", std::vector<std::string>>>},
      {.name = "delete_group", .async = not_built_async<Req<"groupId", std::string>>},
      {.name = "leave_group", .async = not_built_async<Req<"groupId", std::string>>},
      {.name = "send_to_group", .async = not_built_async<Req<"groupId", std::string>, Req<"files", std::vector<FileMeta>>, Req<"paths", std::vector<FilePathEntry>>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
