#include "commands/account_bodies.hpp"
#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "domain/panic.hpp"
#include "domain/version.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/accounts.hpp"
#include "runtime/core_session/verbs/local.hpp"

namespace pn::desktop::commands {

namespace {

Json optional_text(const std::optional<std::string>& v) { return v && !v->empty() ? Json(*v) : Json(nullptr); }

}  // namespace

// ServerLinkStatus: its ten members in the page's order.
Json link_status_json(const LinkStatus& link) {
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

namespace {

Outcome server_link_status(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  return link_status_json(core->account_server_service().status());
}

asio::awaitable<Outcome> create_account(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(name, c.args().required<std::string>("displayName"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [name](const CoreHandle& core) {
    // Drawn before the key store is asked, as the refused call does too.
    const crypto::Ed25519KeyPair account = crypto::generate_ed25519_keypair();
    if (auto made = identity::create_device_identity(core->identity_manager(), account.seed.span(), name, "desktop");
        !made)
      return made;
    // The device that makes the account holds its recovery phrase from the
    // start; a device that joins later never does, so a reveal there cannot
    // quietly make other words and replace these on the server.
    RecoveryRecord phrase;
    if (auto r = crypto::os_random().fill(phrase.entropy.span()); !r) panic("OS CSPRNG must be available");
    if (auto r = core->keystore().set_recovery(std::move(phrase)); !r) return r;
    auto roster = roster::open_cached(core->roster_cache(), core->data_dir(), core->identity_manager());
    if (!roster) return Status(fail(roster.error()));
    // A receiver started without an account answers with this one now.
    core->account_changes().refresh_listeners();
    return Status{};
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> register_with_server(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Result<LinkStatus>()> body =
      over_core(std::move(core), [](const CoreHandle& core) -> Result<LinkStatus> {
        auto linked = core->account().register_with_server();
        // The account's other devices show which system this one runs.
        if (linked)
          if (auto own = core->identity_manager().device_id()) {
            const std::string field = "device." + *own + ".os";
            const auto profile = core->link_book().load().profile;
            const auto told = profile.fields.find(field);
            if (told == profile.fields.end() || told->second.value != kPlatformOs)
              (void)core->account().publish_profile_change(field, std::string(kPlatformOs)).value_or(false);
          }
        // A device registered for the first time since the program started
        // (an account made or brought here just now) opens its signalling
        // socket now, not at the next foreground edge: friends see it
        // online and its pushes reach it. An open socket is left as it is.
        if (linked && core->settings().presence_online())
          if (Presence* presence = core->signalling()) presence->kick_signal_on_foreground();
        return linked;
      });
  auto ran = co_await run_offloaded(std::move(body));
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return link_status_json(**ran);
}

asio::awaitable<Outcome> sync_now(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body =
      over_core(std::move(core), [](const CoreHandle& core) { return core->account().sync_fields(); });
  co_return co_await run_offloaded_null(std::move(body));
}

}  // namespace

std::span<const CommandRow> accounts_commands() {
  static const CommandRow rows[] = {
      {.name = "create_account", .async = create_account},
      {.name = "wipe_account", .async = wipe_account},
      {.name = "discard_unclaimed_account", .async = discard_unclaimed_account},
      {.name = "sign_out_everywhere", .async = sign_out_everywhere},
      {.name = "request_delete_account_otp", .async = request_delete_account_otp},
      {.name = "delete_account", .async = delete_account},
      {.name = "set_device_display_name", .async = set_device_display_name},
      {.name = "register_with_server", .async = register_with_server},
      {.name = "account_usage", .async = account_usage},
      {.name = "server_link_status", .sync = server_link_status},
      {.name = "revoke_device_on_server", .async = revoke_device_on_server},
      {.name = "get_server_roster", .async = get_server_roster},
      {.name = "request_handle_otp", .async = request_handle_otp},
      {.name = "verify_handle_otp", .async = verify_handle_otp},
      {.name = "set_primary_handle", .async = set_primary_handle},
      {.name = "request_change_primary_otp", .async = request_change_primary_otp},
      {.name = "request_remove_handle_otp", .async = request_remove_handle_otp},
      {.name = "remove_handle", .async = remove_handle},
      {.name = "resolve_handle", .async = resolve_handle},
      {.name = "sync_now", .async = sync_now},
      {.name = "send_via_mailbox", .async = send_via_mailbox},
      {.name = "list_mailbox", .async = list_mailbox},
      {.name = "fetch_mailbox_item", .async = fetch_mailbox_item},
      {.name = "remove_device", .async = remove_device},
  };
  return rows;
}

}  // namespace pn::desktop::commands
