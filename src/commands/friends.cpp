/*
 * Answers the page's commands for friends, friend sends, transfer offers and the mailbox, which
 * friends_commands lists by name. A handler takes the core state, its arguments and the core in
 * that order, and a failure at one of these steps ends the command before any work is started. The
 * async handlers then wrap their core call in a body with over_core and await it on the offload
 * path, which turns its result or error into the command's outcome; the sync ones call the core
 * directly. The two register commands connect the core's events to the page.
 */
#include "commands/account_bodies.hpp"
#include "commands/families.hpp"
#include "commands/file_args.hpp"
#include "commands/file_paths.hpp"
#include "commands/mailbox_batches.hpp"
#include "commands/mailbox_sends.hpp"
#include "commands/offload.hpp"
#include "events/offer_listener.hpp"
#include "events/transfer_listener.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/accounts.hpp"
#include "runtime/core_session/verbs/friends.hpp"
#include "services/friends/username.hpp"

namespace pn::desktop::commands {

namespace {

// The offer events and the history-changed notice of every finished send
// and receive come through this listener; the sends that follow accepted
// offers report to the page through the transfer listener beside it.
Outcome register_transfer_offer_listener(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  // One offer listener serves two holders, the core and the state. It is handed to the core before
  // the move into the state's locked slot, because the move leaves this pointer null.
  auto listener = std::make_shared<TransferOfferListener>(c.app);
  core->offer_sends().set_auto_send_listener(std::make_shared<TransferEventListener>(c.app));
  core->set_offer_listener(listener);
  *state->offer_listener.lock() = std::move(listener);
  return Json(nullptr);
}

// Every friend event reaches the page through it: the friend commands'
// and the refresh's changes, the field sync's, and the groups'.
Outcome register_friend_listener(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  // Each call builds a new listener for the app of this call and sets it on the core's friend
  // events.
  core->friend_events().set_listener(std::make_shared<FriendEventListener>(c.app));
  return Json(nullptr);
}

// The account key signs the claim; once the server took it, the name is
// the profile's user name, which the page reads back from the link.
asio::awaitable<Outcome> claim_username(CommandCtx c) {
  // The context is taken by value, so it lives in the coroutine's frame across every suspension.
  // The async handlers named in the table all do this.
  PN_CO_TRY(state, core_state(c));
  // Arguments are read before the core is asked for, so a missing one is reported even when the
  // core is not available.
  PN_CO_TRY(handle, c.args().required<std::string>("handle"));
  PN_CO_TRY(core, state->core());
  // The body runs away from this coroutine, so it captures the handle by value and receives the
  // core as its parameter.
  std::function<Status()> body = over_core(std::move(core), [handle](const CoreHandle& core) -> Status {
    auto client = core->account_server_service().client();
    // Client and identity are both checked before the key is built, so without an account nothing
    // is claimed.
    if (!client) return fail(client.error());
    auto id = core->identity();
    if (!id) return fail(PnError::no_account());
    account_link::service::AccountKey key{id->account.public_key, id->account.seed};
    // block_on holds the calling thread until the claim has finished, so this belongs in the
    // offloaded body and not in the coroutine itself.
    auto claimed = core->runtime().block_on(friends::claim_username(std::move(*client), std::move(key), handle));
    // The claim fails with an error type of its own, which is converted so that the page sees the
    // same kind of error as from other commands.
    if (!claimed) return fail(to_pn_error(std::move(claimed.error())));
    (void)core->account().publish_profile_change("profile.username", *claimed).value_or(false);
    // Success rests on the claim alone: the result of the profile publish is dropped, since the
    // server has taken the name by then.
    return {};
  });
  co_return co_await run_offloaded_null(std::move(body));
}

// A handle that cannot be resolved ends as the verb's error; a success is whatever the verb
// returned, converted to Json.
asio::awaitable<Outcome> resolve_user(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(handle, c.args().required<std::string>("handle"));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [handle](const CoreHandle& core) -> Result<Json> {
    auto got = core->account().resolve_user(handle);
    if (!got) return fail(got.error());
    return Json(*got);
  });
  co_return co_await run_offloaded_json(std::move(body));
}

// {account_id, handle, online, auto_accept} per friend, in the verb's order.
Json friend_rows_json(const std::vector<friends::FriendSnapshotRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) {
    Json row = Json::object();
    row["account_id"] = r.account_id;
    row["handle"] = r.handle;
    row["online"] = r.online;
    row["auto_accept"] = r.auto_accept;
    out.push_back(std::move(row));
  }
  return out;
}

// The sync counterpart of list_friends: it runs on the calling thread, takes the rows the core
// hands out and has no error path after the core is obtained.
Outcome friends_snapshot(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  return friend_rows_json(core->friends().friends_snapshot());
}

asio::awaitable<Outcome> list_friends(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [](const CoreHandle& core) -> Result<Json> {
    // Unlike the snapshot, the refresh can fail; its error then replaces the rows, and no older
    // rows are returned in their place.
    auto rows = core->friends().refresh_friends();
    if (!rows) return fail(rows.error());
    return friend_rows_json(*rows);
  });
  co_return co_await run_offloaded_json(std::move(body));
}

asio::awaitable<Outcome> send_friend_request(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  // One argument takes either form of name and goes to the verb unchanged; telling them apart is
  // not done here.
  PN_CO_TRY(target, c.args().required<std::string>("handleOrUsername"));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [target](const CoreHandle& core) -> Result<Json> {
    auto to = core->friends().send_friend_request(target);
    if (!to) return fail(to.error());
    // The page gets the value the verb returned for the request, not null as from the other
    // relation commands.
    return Json(*to);
  });
  co_return co_await run_offloaded_json(std::move(body));
}

asio::awaitable<Outcome> list_friend_requests(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [](const CoreHandle& core) -> Result<Json> {
    auto requests = core->friends().list_friend_requests();
    if (!requests) return fail(requests.error());
    // No waiting requests give an empty array, so the page can loop over the answer without a null
    // check.
    Json out = Json::array();
    for (const auto& r : *requests) {
      Json row = Json::object();
      row["from_account"] = r.from_account;
      row["from_handle"] = r.from_handle;
      row["created_at"] = r.created_at;
      out.push_back(std::move(row));
    }
    return out;
  });
  co_return co_await run_offloaded_json(std::move(body));
}

asio::awaitable<Outcome> respond_friend_request(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(account, c.args().required<std::string>("accountId"));
  // Accepting and declining are one command; the flag is required, so a call without it fails and
  // is not taken as a decline.
  PN_CO_TRY(accept, c.args().required<bool>("accept"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [account, accept](const CoreHandle& core) -> Status {
    return core->friends().respond_friend_request(account, accept);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

// The three relation changes: the account as given, null on success.
template <Status (friends::FriendsVerbs::*Verb)(const std::string&)>
asio::awaitable<Outcome> account_verb(CommandCtx c) {
  // The verb is a template argument, not a captured value, so each instantiation is a plain
  // function that a table row can name. Another verb with this signature needs only a row.
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(account, c.args().required<std::string>("accountId"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [account](const CoreHandle& core) -> Status {
    // The outer parentheses are required: a call binds tighter than .*, so without them
    // Verb(account) would be tried first.
    return (core->friends().*Verb)(account);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> list_friend_devices(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(account, c.args().required<std::string>("accountId"));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [account](const CoreHandle& core) -> Result<Json> {
    auto devices = core->friends().list_friend_devices(account);
    if (!devices) return fail(devices.error());
    Json out = Json::array();
    for (const auto& d : *devices) {
      Json row = Json::object();
      row["device_id"] = d.device_id;
      // The page's keys differ from the core's fields here: name and type become device_name and
      // device_type.
      row["device_name"] = d.name;
      row["device_type"] = d.type;
      out.push_back(std::move(row));
    }
    return out;
  });
  co_return co_await run_offloaded_json(std::move(body));
}

asio::awaitable<Outcome> get_friend_device_acl(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(account, c.args().required<std::string>("accountId"));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [account](const CoreHandle& core) -> Result<Json> {
    // The answer is a plain array of device ids in the order the verb gives them, the same form
    // that set_friend_device_acl takes as deviceIds.
    auto ids = core->friends().get_friend_device_acl(account);
    if (!ids) return fail(ids.error());
    Json out = Json::array();
    for (const auto& id : *ids) out.push_back(id);
    return out;
  });
  co_return co_await run_offloaded_json(std::move(body));
}

asio::awaitable<Outcome> set_friend_device_acl(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(account, c.args().required<std::string>("accountId"));
  // The list is required but may be empty; an empty one is passed on to the verb, not refused
  // here.
  PN_CO_TRY(ids, c.args().required<std::vector<std::string>>("deviceIds"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [account, ids](const CoreHandle& core) -> Status {
    return core->friends().set_friend_device_acl(account, ids);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> set_friend_auto_accept(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(account, c.args().required<std::string>("accountId"));
  // The wanted state is sent, not a toggle, so repeating the command asks for the same setting
  // again.
  PN_CO_TRY(on, c.args().required<bool>("autoAccept"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [account, on](const CoreHandle& core) -> Status {
    return core->friends().set_friend_auto_accept(account, on);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

// The friend's devices, or the one named, through the mailbox; the account
// as given (the friend check is the sender's).
asio::awaitable<Outcome> send_to_friend_via_mailbox(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(account, c.args().required<std::string>("accountId"));
  PN_CO_TRY(files, c.args().required<std::vector<FileMeta>>("files"));
  PN_CO_TRY(paths, c.args().required<std::vector<FilePathEntry>>("paths"));
  // Absent is allowed here, unlike in send_to_friend_device, where the same argument is required;
  // the empty optional goes on to the verb.
  PN_CO_TRY(target, c.args().optional<std::string>("targetDeviceId"));
  PN_CO_TRY(core, state->core());
  // An empty list is refused here, before the files are paired with their paths.
  if (files.empty()) co_return reject(ErrorKind::InvalidArgument, "no files in friend send");
  auto outgoing = outgoing_files(files, paths);
  // The pairing is checked before the offload, so a bad list is rejected without a listener or a
  // send being created.
  if (!outgoing) co_return reject(std::move(outgoing.error()));
  auto listener = std::make_shared<TransferEventListener>(c.app);
  std::function<Status()> body = over_core(
      std::move(core), [account, target, sent = friend_files(*outgoing), listener](const CoreHandle& core) -> Status {
        // The reference this returns is used only to see whether the send failed; the page gets
        // null and follows the transfer through the listener.
        auto ref = core->friend_mailbox().send_via_mailbox(account, sent, target, listener, std::nullopt, {});
        if (!ref) return fail(ref.error());
        return {};
      });
  co_return co_await run_offloaded_null(std::move(body));
}

// The page's files as the core's send verbs take them: each file with its path.
std::vector<std::pair<pn::FileMeta, std::string>> core_files(std::vector<sessions::OutgoingFile> outgoing) {
  std::vector<std::pair<pn::FileMeta, std::string>> out;
  out.reserve(outgoing.size());
  for (auto& f : outgoing) out.emplace_back(std::move(f.desc), f.path.string());
  return out;
}

// The friend sends: the arguments in their order, the core, the file
// lists; the send runs on the offload thread and reports to the page.
asio::awaitable<Outcome> friend_send(CommandCtx& c, bool with_target) {
  // This coroutine holds the context by reference. That works because its two callers own it in
  // their frames and await this one to the end; starting it detached would leave the reference
  // dangling.
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(account, c.args().required<std::string>("accountId"));
  PN_CO_TRY(files, c.args().required<std::vector<FileMeta>>("files"));
  PN_CO_TRY(paths, c.args().required<std::vector<FilePathEntry>>("paths"));
  // Stays empty for send_to_friend; only the device form reads targetDeviceId, and there it is
  // required.
  std::optional<std::string> target;
  if (with_target) {
    PN_CO_TRY(device, c.args().required<std::string>("targetDeviceId"));
    // The name made by the macro ends with this block, so the value is moved to the outer
    // optional.
    target = std::move(device);
  }
  PN_CO_TRY(core, state->core());
  if (files.empty()) co_return reject(ErrorKind::InvalidArgument, "no files in friend send");
  auto outgoing = outgoing_files(files, paths);
  if (!outgoing) co_return reject(std::move(outgoing.error()));
  std::shared_ptr<pn::TransferEventListener> listener = std::make_shared<TransferEventListener>(c.app);
  // The lambda is mutable because it moves the file list into the verb. The body is therefore good
  // for one run: a second would pass a list that has already been moved from.
  std::function<Status()> body =
      over_core(std::move(core), [account, target, listener, sent = core_files(std::move(*outgoing))](
                                     const CoreHandle& core) mutable {
        return core->offer_sends().send_to_friend(account, std::move(sent), listener, target);
      });
  co_return co_await run_offloaded_null(std::move(body));
}

// Both forms await friend_send directly, which keeps c alive for as long as the shared part refers
// to it.
asio::awaitable<Outcome> send_to_friend(CommandCtx c) { co_return co_await friend_send(c, false); }
asio::awaitable<Outcome> send_to_friend_device(CommandCtx c) { co_return co_await friend_send(c, true); }

// Both forms: the account checked, the file lists turned into the offer's
// files, then the core verb on the offload thread; the offer's id.
asio::awaitable<Outcome> create_offer(CommandCtx& c, bool to_device) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(account, c.args().required<std::string>("toAccount"));
  PN_CO_TRY(files, c.args().required<std::vector<FileMeta>>("files"));
  PN_CO_TRY(paths, c.args().required<std::vector<FilePathEntry>>("paths"));
  std::optional<std::string> target;
  // The same pattern as in friend_send: the device id is read only in the device form and carried
  // out of the block.
  if (to_device) {
    PN_CO_TRY(device, c.args().required<std::string>("targetDeviceId"));
    target = std::move(device);
  }
  PN_CO_TRY(core, state->core());
  // A returned value is the error here, so an empty result means that the account id is
  // acceptable.
  if (auto bad = validate_account_id(account)) co_return reject(std::move(*bad));
  if (files.empty()) co_return reject(ErrorKind::InvalidArgument, "create_transfer_offer: no files");
  auto outgoing = outgoing_files(files, paths);
  if (!outgoing) co_return reject(std::move(outgoing.error()));
  // The body yields a string, not Json or nothing, so the result is unpacked below and not by the
  // null or Json helper. It also moves its file list out, so it can run only once.
  std::function<Result<std::string>()> body =
      over_core(std::move(core), [account, target, offered = core_files(std::move(*outgoing))](
                                     const CoreHandle& core) mutable -> Result<std::string> {
        return core->transfer_offers().create_transfer_offer(account, std::move(offered), target, std::nullopt, true);
      });
  auto ran = co_await run_offloaded(std::move(body));
  // Two layers are opened in order: ran fails when the offloaded run itself failed, *ran when the
  // core verb refused the offer, and only then is **ran the offer's id. Dereferencing further
  // before both checks would be undefined.
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return Json(**ran);
}

asio::awaitable<Outcome> create_transfer_offer(CommandCtx c) { co_return co_await create_offer(c, false); }
asio::awaitable<Outcome> create_transfer_offer_to_device(CommandCtx c) { co_return co_await create_offer(c, true); }

asio::awaitable<Outcome> respond_offer(CommandCtx& c, bool to_device) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(offer_id, c.args().required<std::string>("offerId"));
  PN_CO_TRY(accept, c.args().required<bool>("accept"));
  std::optional<std::string> destination;
  // The destination is required in the device form even when accept is false; the plain form
  // passes none.
  if (to_device) {
    PN_CO_TRY(dest, c.args().required<std::string>("destDeviceId"));
    destination = std::move(dest);
  }
  PN_CO_TRY(core, state->core());
  std::function<Status()> body =
      over_core(std::move(core), [offer_id, accept, destination](const CoreHandle& core) -> Status {
        // Accept and decline share this call, and the page gets null for either one.
        return core->transfer_offers().respond_transfer_offer(offer_id, accept, destination);
      });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> respond_transfer_offer(CommandCtx c) { co_return co_await respond_offer(c, false); }
asio::awaitable<Outcome> respond_transfer_offer_to_device(CommandCtx c) { co_return co_await respond_offer(c, true); }

asio::awaitable<Outcome> retry_offer_send(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  // Only the id is taken: the page does not send the files or paths again for a retry.
  PN_CO_TRY(offer_id, c.args().required<std::string>("offerId"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(
      std::move(core),
      [offer_id](const CoreHandle& core) -> Status { return core->transfer_offers().retry_offer_send(offer_id); });
  co_return co_await run_offloaded_null(std::move(body));
}

// The items waiting for this device as batches; no identity fails before
// the server is asked.
asio::awaitable<Outcome> list_mailbox_batches(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [](const CoreHandle& core) -> Result<Json> {
    auto ids = core->identity_ids();
    if (!ids) return fail(PnError::no_account());
    auto items = core->mailbox().list();
    if (!items) return fail(items.error());
    // The items are moved into the grouping together with this device's own account id, which is
    // why the whole identity is looked up first.
    return mailbox_batches_json(group_mailbox_batches(std::move(*items), ids->account_id));
  });
  co_return co_await run_offloaded_json(std::move(body));
}

// The items completed unopened, in the order given; the first failure stops
// and the ones before it stay gone.
asio::awaitable<Outcome> decline_mailbox_batch(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  // The ids go to the core as one list, without a check here for empty or repeated ones.
  PN_CO_TRY(item_ids, c.args().required<std::vector<std::string>>("itemIds"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [item_ids](const CoreHandle& core) -> Status {
    return core->mailbox().decline(item_ids);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

// An offer's files left in the mailbox instead of sent live, whole, after
// its live send gave up or its device-targeted offer went unanswered.
asio::awaitable<Outcome> send_offer_files_via_mailbox(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(offer_id, c.args().required<std::string>("offerId"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [offer_id](const CoreHandle& core) -> Status {
    // ctx stays in a local variable until the send returns, because the send works on the object
    // it points to.
    auto ctx = session_offer_fallback(core);
    return mailbox::send_offer_files_via_mailbox(*ctx, offer_id);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

// The id as a quoted string: double quotes around it, a backslash before an
// embedded quote or backslash, control characters escaped.
std::string quoted_offer_id(std::string_view id) {
  std::string out = "\"";
  // The unsigned type matters: as signed char, bytes from 0x80 up would be negative, pass the test
  // for control characters and be escaped. As it is, the bytes of UTF-8 text are copied unchanged.
  for (unsigned char ch : id) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // The id is walked by its length, so a zero byte inside it is shown and does not end the
      // text.
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) out += fmt::format("\\u{{{:x}}}", ch);
        else out += static_cast<char>(ch);
    }
  }
  out += '"';
  return out;
}

// An id the offer registries cannot hold is refused; the page calls it with
// "" at its start to learn whether offers can be cancelled here.
asio::awaitable<Outcome> cancel_transfer_offer(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(offer_id, c.args().required<std::string>("offerId"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [offer_id](const CoreHandle& core) -> Status {
    // The length counts bytes: 64 pass and 65 are refused. The check sits in the body, so the
    // page's call with "" gets this error only once the core was available; before that it gets
    // the core's own failure.
    if (offer_id.empty() || offer_id.size() > 64)
      return fail(PnError::invalid_argument("cancel: bad offer id " + quoted_offer_id(offer_id)));
    // Success means that the cancel call was made; no detail about the offer is returned to the
    // page.
    core->transfer_offers().cancel_offer(offer_id);
    return {};
  });
  co_return co_await run_offloaded_null(std::move(body));
}

}  // namespace

// The handlers are local to this file, so this table is their only way out, and a new one needs a
// row here. The rows are static, so the returned span stays valid after the call. Each row fills
// either sync or async, matching the handler's signature: sync takes the context by reference,
// async by value. The names are what the page calls and may differ from the core's, as block_user
// does from block_account.
std::span<const CommandRow> friends_commands() {
  static const CommandRow rows[] = {
      {.name = "register_friend_listener", .sync = register_friend_listener},
      {.name = "claim_username", .async = claim_username},
      {.name = "resolve_user", .async = resolve_user},
      {.name = "send_friend_request", .async = send_friend_request},
      {.name = "list_friend_requests", .async = list_friend_requests},
      {.name = "respond_friend_request", .async = respond_friend_request},
      {.name = "friends_snapshot", .sync = friends_snapshot},
      {.name = "list_friends", .async = list_friends},
      {.name = "unfriend", .async = account_verb<&friends::FriendsVerbs::unfriend>},
      {.name = "block_user", .async = account_verb<&friends::FriendsVerbs::block_account>},
      {.name = "unblock_user", .async = account_verb<&friends::FriendsVerbs::unblock_account>},
      {.name = "send_to_friend", .async = send_to_friend},
      {.name = "set_friend_device_acl", .async = set_friend_device_acl},
      {.name = "get_friend_device_acl", .async = get_friend_device_acl},
      {.name = "set_friend_auto_accept", .async = set_friend_auto_accept},
      {.name = "list_friend_devices", .async = list_friend_devices},
      {.name = "send_to_friend_device", .async = send_to_friend_device},
      {.name = "send_to_friend_via_mailbox", .async = send_to_friend_via_mailbox},
      {.name = "list_mailbox_batches", .async = list_mailbox_batches},
      {.name = "decline_mailbox_batch", .async = decline_mailbox_batch},
      {.name = "register_transfer_offer_listener", .sync = register_transfer_offer_listener},
      {.name = "create_transfer_offer", .async = create_transfer_offer},
      {.name = "create_transfer_offer_to_device", .async = create_transfer_offer_to_device},
      {.name = "cancel_transfer_offer", .async = cancel_transfer_offer},
      {.name = "respond_transfer_offer", .async = respond_transfer_offer},
      {.name = "respond_transfer_offer_to_device", .async = respond_transfer_offer_to_device},
      {.name = "send_offer_files_via_mailbox", .async = send_offer_files_via_mailbox},
      {.name = "retry_offer_send", .async = retry_offer_send},
  };
  return rows;
}

}  // namespace pn::desktop::commands
