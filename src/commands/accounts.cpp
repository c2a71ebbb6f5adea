#include "commands/families.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> accounts_commands() {
  static const CommandRow rows[] = {
      {.name = "create_account", .async = not_built_async<Req<"displayName", std::string>>},
      {.name = "wipe_account", .async = not_built_async<>},
      {.name = "discard_unclaimed_account", .async = not_built_async<>},
      {.name = "sign_out_everywhere", .async = not_built_async<>},
      {.name = "request_delete_account_otp", .async = not_built_async<Req<"email", std::string>>},
      {.name = "delete_account", .async = not_built_async<Req<"code", std::string>>},
      {.name = "set_device_display_name", .async = not_built_async<Req<"deviceId", std::string>, Req<"name", std::string>>},
      {.name = "register_with_server", .async = not_built_async<>},
      {.name = "account_usage", .async = not_built_async<>},
      {.name = "server_link_status", .sync = not_built_sync<>},
      {.name = "revoke_device_on_server", .async = not_built_async<Req<"deviceId", std::string>>},
      {.name = "get_server_roster", .async = not_built_async<>},
      {.name = "request_handle_otp", .async = not_built_async<Req<"email", std::string>>},
      {.name = "verify_handle_otp", .async = not_built_async<Req<"email", std::string>, Req<"code", std::string>>},
      {.name = "set_primary_handle", .async = not_built_async<Req<"email", std::string>, Req<"code", std::string>>},
      {.name = "request_change_primary_otp", .async = not_built_async<Req<"email", std::string>>},
      {.name = "request_remove_handle_otp", .async = not_built_async<Req<"email", std::string>>},
      {.name = "remove_handle", .async = not_built_async<Req<"email", std::string>, Req<"code", std::string>>},
      {.name = "resolve_handle", .async = not_built_async<Req<"email", std::string>>},
      {.name = "sync_now", .async = not_built_async<>},
      {.name = "send_via_mailbox", .async = not_built_async<Req<"recipientDeviceId", std::string>, Req<"filePath", std::string>>},
      {.name = "list_mailbox", .async = not_built_async<>},
      {.name = "fetch_mailbox_item", .async = not_built_async<Req<"itemId", std::string>>},
      {.name = "remove_device", .async = not_built_async<Req<"deviceId", std::string>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
