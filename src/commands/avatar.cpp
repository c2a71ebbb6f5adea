#include "commands/families.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> avatar_commands() {
  static const CommandRow rows[] = {
      {.name = "set_user_avatar_preset", .async = not_built_async<Req<"presetId", std::string>>},
      {.name = "set_device_avatar_preset", .async = not_built_async<Req<"deviceId", std::string>, Req<"presetId", std::string>>},
      {.name = "clear_user_avatar", .async = not_built_async<>},
      {.name = "clear_device_avatar", .async = not_built_async<Req<"deviceId", std::string>>},
      {.name = "avatar_photo_pick", .async = not_built_async<Opt<"deviceId", std::string>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
