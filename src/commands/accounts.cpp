#include "commands/families.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::desktop::commands {

namespace {

Json optional_text(const std::optional<std::string>& v) { return v && !v->empty() ? Json(*v) : Json(nullptr); }

Outcome server_link_status(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  const LinkStatus link = core->server_link_status();
  nlohmann::ordered_json view;
  view["registered"] = link.registered;
  view["account_id"] = link.account_id;
  view["handles"] = link.handles;
  view["username"] = link.username;
  view["last_server_contact_secs"] = link.last_server_contact_secs;
  view["last_friend_reconcile_secs"] = link.last_friend_reconcile_secs;
  view["revoked"] = link.revoked;
  view["avatar"] = optional_text(link.avatar);
  view["primary"] = link.primary ? Json(*link.primary) : Json(nullptr);
  view["server_live"] = link.server_live;
  return Json(view);
}

}  // namespace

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
      {.name = "server_link_status", .sync = server_link_status},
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
