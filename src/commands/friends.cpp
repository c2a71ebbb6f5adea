#include "commands/account_bodies.hpp"
#include "commands/families.hpp"
#include "commands/file_args.hpp"
#include "events/offer_listener.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/account_server/account_server.hpp"
#include "session/account_server/server_heal.hpp"
#include "services/friends/username.hpp"

namespace pn::desktop::commands {

namespace {

// The history-changed notice of every finished send and receive comes
// through this listener, so it is installed though offers and friend sends
// are not built yet. The core has no auto-send slot until the offer
// service exists: the sends it would report are never started.
Outcome register_transfer_offer_listener(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  auto listener = std::make_shared<TransferOfferListener>(c.app);
  core->set_offer_listener(listener);
  *state->offer_listener.lock() = std::move(listener);
  return Json(nullptr);
}

// The friends-changed and groups-changed notices of the field sync come
// through it.
Outcome register_friend_listener(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  core->friend_events().set_listener(std::make_shared<FriendEventListener>(c.app));
  return Json(nullptr);
}

// The account key signs the claim; once the server took it, the name is
// the profile's user name, which the page reads back from the link.
asio::awaitable<Outcome> claim_username(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(handle, c.args().required<std::string>("handle"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [handle](const CoreHandle& core) -> Status {
    auto client = core->account_server_service().client();
    if (!client) return fail(client.error());
    auto id = core->identity();
    if (!id) return fail(PnError::no_account());
    account_link::service::AccountKey key{id->account.public_key, id->account.seed};
    auto claimed = core->runtime().block_on(friends::claim_username(std::move(*client), std::move(key), handle));
    if (!claimed) return fail(to_pn_error(std::move(claimed.error())));
    (void)core->publish_profile_change("profile.username", *claimed);
    return {};
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> resolve_user(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(handle, c.args().required<std::string>("handle"));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [handle](const CoreHandle& core) -> Result<Json> {
    auto got = core->resolve_user(handle);
    if (!got) return fail(got.error());
    return Json(*got);
  });
  co_return co_await run_offloaded_json(std::move(body));
}

}  // namespace

std::span<const CommandRow> friends_commands() {
  static const CommandRow rows[] = {
      {.name = "register_friend_listener", .sync = register_friend_listener},
      {.name = "claim_username", .async = claim_username},
      {.name = "resolve_user", .async = resolve_user},
      {.name = "send_friend_request", .async = not_built_async<Req<"handleOrUsername", std::string>>},
      {.name = "list_friend_requests", .async = not_built_async<>},
      {.name = "respond_friend_request", .async = not_built_async<Req<"accountId", std::string>, Req<"accept", bool>>},
      {.name = "friends_snapshot", .sync = not_built_sync<>},
      {.name = "list_friends", .async = not_built_async<>},
      {.name = "unfriend", .async = not_built_async<Req<"accountId", std::string>>},
      {.name = "block_user", .async = not_built_async<Req<"accountId", std::string>>},
      {.name = "unblock_user", .async = not_built_async<Req<"accountId", std::string>>},
      {.name = "send_to_friend", .async = not_built_async<Req<"accountId", std::string>, Req<"files", std::vector<FileMeta>>, Req<"paths", std::vector<FilePathEntry>>>},
      {.name = "set_friend_device_acl", .async = not_built_async<Req<"accountId", std::string>, Req<"deviceIds", std::vector<std::string>>>},
      {.name = "get_friend_device_acl", .async = not_built_async<Req<"accountId", std::string>>},
      {.name = "set_friend_auto_accept", .async = not_built_async<Req<"accountId", std::string>, Req<"autoAccept", bool>>},
      {.name = "list_friend_devices", .async = not_built_async<Req<"accountId", std::string>>},
      {.name = "send_to_friend_device", .async = not_built_async<Req<"accountId", std::string>, Req<"files", std::vector<FileMeta>>, Req<"paths", std::vector<FilePathEntry>>, Req<"targetDeviceId", std::string>>},
      {.name = "send_to_friend_via_mailbox", .async = not_built_async<Req<"accountId", std::string>, Req<"files", std::vector<FileMeta>>, Req<"paths", std::vector<FilePathEntry>>, Opt<"targetDeviceId", std::string>>},
      {.name = "list_mailbox_batches", .async = not_built_async<>},
      {.name = "decline_mailbox_batch", .async = not_built_async<Req<"itemIds", std::vector<std::string>>>},
      {.name = "register_transfer_offer_listener", .sync = register_transfer_offer_listener},
      {.name = "create_transfer_offer", .async = not_built_async<Req<"toAccount", std::string>, Req<"files", std::vector<FileMeta>>, Req<"paths", std::vector<FilePathEntry>>>},
      {.name = "create_transfer_offer_to_device", .async = not_built_async<Req<"toAccount", std::string>, Req<"files", std::vector<FileMeta>>, Req<"paths", std::vector<FilePathEntry>>, Req<"targetDeviceId", std::string>>},
      {.name = "cancel_transfer_offer", .async = not_built_async<Req<"offerId", std::string>>},
      {.name = "respond_transfer_offer", .async = not_built_async<Req<"offerId", std::string>, Req<"accept", bool>>},
      {.name = "respond_transfer_offer_to_device", .async = not_built_async<Req<"offerId", std::string>, Req<"accept", bool>, Req<"destDeviceId", std::string>>},
      {.name = "send_offer_files_via_mailbox", .async = not_built_async<Req<"offerId", std::string>>},
      {.name = "retry_offer_send", .async = not_built_async<Req<"offerId", std::string>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
