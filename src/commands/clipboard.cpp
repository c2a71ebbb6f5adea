#include "commands/families.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> clipboard_commands() {
  static const CommandRow rows[] = {
      {.name = "register_clipboard_listener", .sync = not_built_sync<>},
      {.name = "clipboard_set_enabled", .async = not_built_async<Req<"enabled", bool>>},
      {.name = "clipboard_is_enabled", .sync = not_built_sync<>},
      {.name = "clipboard_files_auto_sync", .sync = not_built_sync<>},
      {.name = "clipboard_set_files_auto_sync", .sync = not_built_sync<Req<"enabled", bool>>},
      {.name = "clipboard_history", .sync = not_built_sync<>},
      {.name = "clipboard_history_text", .sync = not_built_sync<Req<"key", std::string>>},
      {.name = "clipboard_history_set_pinned", .sync = not_built_sync<Req<"key", std::string>, Req<"pinned", bool>>},
      {.name = "clipboard_history_delete", .sync = not_built_sync<Req<"key", std::string>>},
      {.name = "clipboard_copy_entry_to_device", .async = not_built_async<Req<"key", std::string>, Req<"deviceId", std::string>>},
      {.name = "clipboard_save_pick", .async = not_built_async<Req<"key", std::string>>},
      {.name = "clipboard_copy_text", .sync = not_built_sync<Req<"text", std::string>>},
      {.name = "clipboard_read_text", .async = not_built_async<>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
