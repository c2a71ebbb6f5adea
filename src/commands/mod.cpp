/*
 * Takes a command by name, runs its handler and answers through the invocation's resolver. A fixed
 * list of specs names the commands and their kinds; on first use it is joined with the handler
 * rows of the command families into one table, and a mismatch between the two panics. Dispatcher
 * looks the name up in an index over that table, runs a sync handler in place and spawns an async
 * one on the runtime as a detached task. Table and index are built once and never freed, so
 * entries may be held by pointer. The handlers defined here answer from the session in CoreState.
 */
#include "commands/mod.hpp"

#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "commands/families.hpp"
#include "commands/runtime.hpp"
#include "domain/panic.hpp"
#include "events/roster_device_row.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::desktop {

namespace {

// The list of commands, in the order command_table() gives them. The kind must match the handler
// the command's row sets: new_core is Async here and its row fills async, set_app_foreground is
// Sync and its row fills sync. Adding or removing a command means changing this list, the row and
// kCommandCount together.
constexpr std::array<CommandSpec, kCommandCount> kSpecs{{
    {"core_version", CommandKind::Sync, 6},
    {"get_init_state", CommandKind::Sync, 6},
    {"debug_snapshot", CommandKind::Sync, 6},
    {"new_core", CommandKind::Async, 11},
    {"create_account", CommandKind::Async, 20},
    {"get_account_id", CommandKind::Sync, 6},
    {"get_device_id", CommandKind::Sync, 6},
    {"get_self_cert", CommandKind::Sync, 6},
    {"has_account", CommandKind::Sync, 6},
    {"wipe_account", CommandKind::Async, 20},
    {"discard_unclaimed_account", CommandKind::Async, 20},
    {"sign_out_everywhere", CommandKind::Async, 20},
    {"request_delete_account_otp", CommandKind::Async, 20},
    {"delete_account", CommandKind::Async, 20},
    {"can_enroll", CommandKind::Sync, 6},
    {"get_os_device_name", CommandKind::Sync, 6},
    {"set_device_display_name", CommandKind::Async, 20},
    {"set_user_avatar_preset", CommandKind::Async, 20},
    {"set_device_avatar_preset", CommandKind::Async, 20},
    {"clear_user_avatar", CommandKind::Async, 20},
    {"clear_device_avatar", CommandKind::Async, 20},
    {"avatar_photo_pick", CommandKind::Async, 20},
    {"keystore_backend", CommandKind::Sync, 6},
    {"tls_cert_fingerprint", CommandKind::Sync, 6},
    {"list_devices", CommandKind::Sync, 6},
    {"start_discovery", CommandKind::Async, 11},
    {"stop_discovery", CommandKind::Async, 11},
    {"is_discovering", CommandKind::Sync, 6},
    {"start_enrollment_offer", CommandKind::Async, 16},
    {"enrollment_offer_qr", CommandKind::Sync, 6},
    {"enrollment_offer_code", CommandKind::Sync, 6},
    {"stop_enrollment_offer", CommandKind::Async, 16},
    {"cancel_enrollment_join", CommandKind::Sync, 6},
    {"approve_joiner", CommandKind::Async, 16},
    {"start_enroll_discovery", CommandKind::Async, 16},
    {"stop_enroll_discovery", CommandKind::Async, 16},
    {"begin_enrollment_from_qr", CommandKind::Async, 16},
    {"begin_enrollment_from_code", CommandKind::Async, 16},
    {"start_enrollment_offer_ble", CommandKind::Async, 16},
    {"enrollment_offer_ble_qr", CommandKind::Sync, 6},
    {"approve_joiner_ble", CommandKind::Async, 16},
    {"stop_enrollment_offer_ble", CommandKind::Sync, 6},
    {"begin_enrollment_over_ble_qr", CommandKind::Async, 16},
    {"begin_enrollment_over_ble", CommandKind::Async, 16},
    {"register_enrollment_listener", CommandKind::Sync, 6},
    {"invite_device_to_account", CommandKind::Async, 16},
    {"accept_enrollment_invite", CommandKind::Async, 16},
    {"decline_enrollment_invite", CommandKind::Async, 16},
    {"read_file_meta", CommandKind::Async, 11},
    {"get_download_dir", CommandKind::Sync, 6},
    {"set_download_dir", CommandKind::Async, 11},
    {"create_send_session", CommandKind::Async, 11},
    {"create_nearby_send_session", CommandKind::Async, 11},
    {"set_send_file_path", CommandKind::Sync, 6},
    {"set_send_file_paths", CommandKind::Sync, 6},
    {"start_transfer", CommandKind::Async, 11},
    {"pause_transfer", CommandKind::Async, 11},
    {"resume_transfer", CommandKind::Async, 11},
    {"cancel_transfer", CommandKind::Async, 11},
    {"choose_transfer_path", CommandKind::Async, 11},
    {"retry_transfer", CommandKind::Async, 11},
    {"decline_transfer", CommandKind::Async, 11},
    {"start_receiver", CommandKind::Async, 11},
    {"stop_receiver", CommandKind::Async, 11},
    {"accept_incoming", CommandKind::Async, 11},
    {"get_committed_offset", CommandKind::Sync, 6},
    {"register_nearby_listeners", CommandKind::Sync, 6},
    {"get_nearby_device_id", CommandKind::Sync, 6},
    {"get_nearby_tls_fingerprint", CommandKind::Sync, 6},
    {"is_nearby_visible", CommandKind::Sync, 6},
    {"is_nearby_discovering", CommandKind::Sync, 6},
    {"set_nearby_visible", CommandKind::Async, 11},
    {"start_nearby_discovery", CommandKind::Async, 11},
    {"stop_nearby_discovery", CommandKind::Async, 11},
    {"get_pairing_qr", CommandKind::Async, 11},
    {"begin_pairing", CommandKind::Async, 11},
    {"begin_pairing_from_qr", CommandKind::Async, 11},
    {"confirm_pairing_sas", CommandKind::Async, 11},
    {"cancel_pairing", CommandKind::Async, 11},
    {"accept_nearby_incoming", CommandKind::Async, 11},
    {"reject_incoming", CommandKind::Async, 11},
    {"quick_share_show", CommandKind::Async, 11},
    {"quick_share_cancel", CommandKind::Sync, 6},
    {"quick_share_begin_from_scan", CommandKind::Async, 11},
    {"quick_share_begin_from_code", CommandKind::Async, 11},
    {"quick_share_confirm_sas", CommandKind::Async, 11},
    {"end_quick_share", CommandKind::Sync, 6},
    {"set_ble_visible", CommandKind::Sync, 6},
    {"start_ble_control", CommandKind::Async, 16},
    {"stop_ble_control", CommandKind::Async, 16},
    {"ble_plane_state", CommandKind::Sync, 6},
    {"ble_begin_connect", CommandKind::Sync, 6},
    {"begin_pairing_over_ble", CommandKind::Async, 11},
    {"create_nearby_send_session_ble", CommandKind::Async, 11},
    {"register_unified_listeners", CommandKind::Sync, 6},
    {"register_peer_phase_listener", CommandKind::Sync, 6},
    {"peer_wifi_capabilities", CommandKind::Sync, 6},
    {"respond_peer_wifi_consent", CommandKind::Sync, 6},
    {"open_wifi_settings", CommandKind::Async, 11},
    {"local_path_offers", CommandKind::Sync, 6},
    {"list_unified_devices", CommandKind::Sync, 6},
    {"unpair_device", CommandKind::Async, 11},
    {"retry_connect", CommandKind::Async, 11},
    {"set_app_foreground", CommandKind::Sync, 6},
    {"set_signal_server", CommandKind::Async, 20},
    {"clear_signal_server", CommandKind::Sync, 6},
    {"set_server_url", CommandKind::Sync, 6},
    {"register_with_server", CommandKind::Async, 20},
    {"account_usage", CommandKind::Async, 20},
    {"server_link_status", CommandKind::Sync, 6},
    {"revoke_device_on_server", CommandKind::Async, 20},
    {"get_server_roster", CommandKind::Async, 20},
    {"request_handle_otp", CommandKind::Async, 20},
    {"verify_handle_otp", CommandKind::Async, 20},
    {"set_primary_handle", CommandKind::Async, 20},
    {"request_change_primary_otp", CommandKind::Async, 20},
    {"request_remove_handle_otp", CommandKind::Async, 20},
    {"remove_handle", CommandKind::Async, 20},
    {"resolve_handle", CommandKind::Async, 20},
    {"reveal_recovery_phrase", CommandKind::Async, 20},
    {"confirm_recovery_phrase", CommandKind::Async, 20},
    {"request_recovery_otp", CommandKind::Async, 20},
    {"recover_account", CommandKind::Async, 20},
    {"recovery_phrase_status", CommandKind::Sync, 6},
    {"sync_now", CommandKind::Async, 20},
    {"send_via_mailbox", CommandKind::Async, 20},
    {"list_mailbox", CommandKind::Async, 20},
    {"fetch_mailbox_item", CommandKind::Async, 20},
    {"register_friend_listener", CommandKind::Sync, 6},
    {"claim_username", CommandKind::Async, 23},
    {"resolve_user", CommandKind::Async, 23},
    {"send_friend_request", CommandKind::Async, 23},
    {"list_friend_requests", CommandKind::Async, 23},
    {"respond_friend_request", CommandKind::Async, 23},
    {"friends_snapshot", CommandKind::Sync, 6},
    {"list_friends", CommandKind::Async, 23},
    {"unfriend", CommandKind::Async, 23},
    {"block_user", CommandKind::Async, 23},
    {"unblock_user", CommandKind::Async, 23},
    {"send_to_friend", CommandKind::Async, 23},
    {"set_friend_device_acl", CommandKind::Async, 23},
    {"get_friend_device_acl", CommandKind::Async, 23},
    {"set_friend_auto_accept", CommandKind::Async, 23},
    {"list_friend_devices", CommandKind::Async, 23},
    {"send_to_friend_device", CommandKind::Async, 23},
    {"send_to_friend_via_mailbox", CommandKind::Async, 23},
    {"list_mailbox_batches", CommandKind::Async, 23},
    {"decline_mailbox_batch", CommandKind::Async, 23},
    {"list_groups", CommandKind::Async, 23},
    {"refresh_groups", CommandKind::Async, 23},
    {"create_group", CommandKind::Async, 23},
    {"update_group", CommandKind::Async, 23},
    {"delete_group", CommandKind::Async, 23},
    {"leave_group", CommandKind::Async, 23},
    {"send_to_group", CommandKind::Async, 23},
    {"start_presence_heartbeat", CommandKind::Sync, 6},
    {"stop_presence_heartbeat", CommandKind::Sync, 6},
    {"register_transfer_offer_listener", CommandKind::Sync, 6},
    {"create_transfer_offer", CommandKind::Async, 23},
    {"create_transfer_offer_to_device", CommandKind::Async, 23},
    {"cancel_transfer_offer", CommandKind::Async, 23},
    {"respond_transfer_offer", CommandKind::Async, 23},
    {"respond_transfer_offer_to_device", CommandKind::Async, 23},
    {"send_offer_files_via_mailbox", CommandKind::Async, 23},
    {"retry_offer_send", CommandKind::Async, 23},
    {"list_transfer_history", CommandKind::Sync, 6},
    {"register_clipboard_listener", CommandKind::Sync, 6},
    {"clipboard_set_enabled", CommandKind::Async, 27},
    {"clipboard_is_enabled", CommandKind::Sync, 6},
    {"clipboard_files_auto_sync", CommandKind::Sync, 6},
    {"clipboard_set_files_auto_sync", CommandKind::Sync, 6},
    {"clipboard_history", CommandKind::Sync, 6},
    {"clipboard_history_text", CommandKind::Sync, 6},
    {"clipboard_history_set_pinned", CommandKind::Sync, 6},
    {"clipboard_history_delete", CommandKind::Sync, 6},
    {"clipboard_copy_entry_to_device", CommandKind::Async, 27},
    {"clipboard_save_pick", CommandKind::Async, 27},
    {"saved_file_exists", CommandKind::Async, 27},
    {"open_path", CommandKind::Async, 27},
    {"reveal_in_folder", CommandKind::Async, 27},
    {"storage_usage", CommandKind::Async, 27},
    {"clear_staged_cache", CommandKind::Async, 27},
    {"set_auto_delete_days", CommandKind::Async, 27},
    {"auto_delete_days", CommandKind::Sync, 6},
    {"transfer_history_delete", CommandKind::Async, 27},
    {"transfer_history_clear", CommandKind::Async, 27},
    {"auto_lock_minutes", CommandKind::Sync, 6},
    {"set_auto_lock_minutes", CommandKind::Async, 27},
    {"app_pin_set", CommandKind::Sync, 6},
    {"set_app_pin", CommandKind::Async, 27},
    {"clear_app_pin", CommandKind::Async, 27},
    {"verify_app_pin", CommandKind::Async, 27},
    {"read_receipts", CommandKind::Sync, 6},
    {"set_read_receipts", CommandKind::Async, 27},
    {"presence_online", CommandKind::Sync, 6},
    {"set_presence_online", CommandKind::Async, 27},
    {"mark_transfer_seen", CommandKind::Async, 27},
    {"remove_device", CommandKind::Async, 27},
    {"get_run_in_background", CommandKind::Sync, 6},
    {"set_run_in_background", CommandKind::Sync, 6},
    {"permission_status", CommandKind::Sync, 6},
    {"open_system_settings", CommandKind::Sync, 6},
    {"open_grant_settings", CommandKind::Sync, 6},
    {"grant_settings_supported", CommandKind::Sync, 6},
    {"firewall_status", CommandKind::Async, 27},
    {"firewall_open_ports", CommandKind::Async, 27},
    {"open_firewall_settings", CommandKind::Sync, 6},
    {"share_create", CommandKind::Async, 27},
    {"share_list", CommandKind::Sync, 6},
    {"share_revoke", CommandKind::Async, 27},
    {"open_external", CommandKind::Sync, 6},
    {"take_deep_link", CommandKind::Sync, 6},
    {"clipboard_copy_text", CommandKind::Sync, 6},
    {"stage_text", CommandKind::Async, 27},
    {"clipboard_read_text", CommandKind::Async, 27},
    {"os_notify", CommandKind::Async, 27},
    {"error_journal_read", CommandKind::Sync, 6},
    {"error_journal_append", CommandKind::Sync, 6},
    {"error_journal_path", CommandKind::Sync, 6},
    {"set_journal_level", CommandKind::Sync, 6},
    {"journal_level", CommandKind::Sync, 6},
    {"confirm_enrollment_sas", CommandKind::Async, 16},
}};

// The commands whose arm hands only the resolver to the task.
constexpr std::array<std::string_view, 3> kResolverOnly{"open_wifi_settings", "firewall_status", "firewall_open_ports"};

// ---- the dispatcher's own commands --------------------------------------------

Outcome get_init_state(CommandCtx& c) {
  PN_TRY(state, commands::core_state(c));
  // Null until new_core has stored a session. The test below answers NotInitialized for that, the
  // same as for a session without an identity.
  auto session = state->session.lock();
  // "session lock" stays held while the identity manager takes its own.
  const bool ready = *session && (*session)->identity_manager().has_identity();
  return Json(ready ? "Ready" : "NotInitialized");
}

// Replies with one JSON string that holds the text of the document, not with a nested object, so
// the receiver has to parse it a second time.
Outcome debug_snapshot(CommandCtx& c) {
  PN_TRY(state, commands::core_state(c));
  auto session = state->session.lock();
  // Having no session is an ordinary reply with a fixed text here, not an error, so the command
  // can be used before new_core.
  if (!*session) return Json(std::string(kSnapshotNotInitialised));
  // Built and written while "session lock" is held.
  const auto doc = (*session)->diagnostic_snapshot();
  // Compact, with non-ASCII text left as it is. The replace handler puts U+FFFD in place of bytes
  // that are not UTF-8, where the strict one would throw and the whole snapshot would be lost.
  return Json(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Goes through core(), whose failure becomes the reply, unlike the two commands above that look
// into the session slot themselves. A core without an account is rejected with no_account.
Outcome get_account_id(CommandCtx& c) {
  PN_TRY(state, commands::core_state(c));
  PN_TRY(core, state->core());
  auto id = core->identity_manager().account_id();
  if (!id) return reject(PnError::no_account());
  return Json(*id);
}

// Builds the rows from a snapshot of the roster, falls back to this device's own certificate when
// the roster is empty, and puts the synced names on the result.
Outcome list_devices(CommandCtx& c) {
  PN_TRY(state, commands::core_state(c));
  PN_TRY(core, state->core());
  PN_TRY(roster, core->roster_service().snapshot());
  std::vector<RosterDeviceRow> rows;
  rows.reserve(roster.size());
  for (const auto& device : roster) {
    // The first certificate that cannot be made into a row ends the command with its error, so the
    // reply holds the whole roster or none of it.
    PN_TRY(row, RosterDeviceRow::from_cert(device.body, false));
    rows.push_back(std::move(row));
  }
  // An account whose roster is still empty shows one row, this device. The flag passed to
  // from_cert is true for this row and false for rows from the roster. Without a certificate of
  // its own there is nothing to show, and the reply is no_account.
  if (rows.empty()) {
    auto self = core->identity_manager().self_cert();
    if (!self) return reject(PnError::no_account());
    PN_TRY(row, RosterDeviceRow::from_cert(self->body, true));
    rows.push_back(std::move(row));
  }
  // Comes after the fallback so that a lone own row gets the synced names as well.
  adopt_synced_names(rows, core->link_book().load().profile);
  return roster_rows_to_json(rows);
}

// Each row names just one handler; the other stays null, which build_table relies on to tell the
// kinds apart.
const CommandRow kDispatcherRows[] = {
    {.name = "get_init_state", .sync = get_init_state},
    {.name = "debug_snapshot", .sync = debug_snapshot},
    {.name = "get_account_id", .sync = get_account_id},
    {.name = "list_devices", .sync = list_devices},
};

// Collects the handler rows in a map by name, then walks kSpecs and pairs each spec with its row.
// A name registered twice, a wrong count, a spec without a body and a body of the wrong kind each
// panic, so a mistake shows when the table is first built and not when the command is first
// called.
std::vector<CommandEntry> build_table() {
  std::unordered_map<std::string_view, CommandRow> rows;
  auto add = [&](std::span<const CommandRow> family) {
    // emplace keeps the first row of a name and reports false for a second one; without the panic
    // one handler would silently hide the other.
    for (const auto& r : family)
      if (!rows.emplace(r.name, r).second) panic(fmt::format("command {} is registered twice", r.name));
  };
  add(kDispatcherRows);
  // The families are listed as functions and called one at a time. Their order does not matter,
  // since the rows go into a map and the table follows kSpecs. A new family has to be named here,
  // or its commands are missing from the map and the checks below panic.
  for (auto family : {commands::accounts_commands, commands::avatar_commands, commands::background_commands,
                      commands::ble_commands, commands::clipboard_commands, commands::discovery_commands,
                      commands::enrollment_commands, commands::files_commands, commands::firewall_commands,
                      commands::friends_commands, commands::groups_commands, commands::identity_commands,
                      commands::lifecycle_commands, commands::nearby_commands, commands::notify_commands,
                      commands::presence_commands, commands::recovery_commands, commands::settings_commands,
                      commands::share_commands, commands::signal_commands, commands::storage_commands,
                      commands::transfer_commands})
    add(family());
  // Catches a body that no spec names, which the loop over the specs would never look at. With
  // equal counts, distinct spec names and a body found for each spec, no body can be left over.
  if (rows.size() != kCommandCount) panic(fmt::format("{} command bodies for {} commands", rows.size(), kCommandCount));
  std::vector<CommandEntry> table;
  table.reserve(kCommandCount);
  for (const auto& spec : kSpecs) {
    auto it = rows.find(spec.name);
    if (it == rows.end()) panic(fmt::format("command {} has no body", spec.name));
    const CommandRow& r = it->second;
    // Passes only when exactly one handler is set and it is the one for the kind. A Sync row with
    // both set gets past the first comparison, but in the second false equals false and it panics;
    // an Async row with neither set fails there too, as true equals true.
    if ((spec.kind == CommandKind::Sync) != (r.sync != nullptr) || (r.sync == nullptr) == (r.async == nullptr))
      panic(fmt::format("command {} has a body of the wrong kind", spec.name));
    // Name and kind come from the spec and the handlers from the row, so the entry needs nothing
    // from the local map once this function returns.
    CommandEntry e{spec, r.sync, r.async, false};
    // Stays true once a name has matched: for firewall_status the flag goes false, true, true over
    // the three names.
    for (auto name : kResolverOnly) e.resolver_only = e.resolver_only || name == spec.name;
    table.push_back(e);
  }
  return table;
}

// Built by the first caller; the language makes other threads wait for that one initialisation.
// The vector is deliberately not destroyed at exit, so tasks still running then can go on using
// entries. Nothing may add to it later, as growth would move the entries that find_command points
// to.
const std::vector<CommandEntry>& table() {
  static const auto* t = new std::vector<CommandEntry>(build_table());
  return *t;
}

// Takes its arguments by value because dispatch returns while the command is still running: the
// coroutine's own frame has to keep the handler, the context and the resolver.
asio::awaitable<void> run_async_command(AsyncHandler handler, CommandCtx ctx, Resolver resolver) {
  // The future is built outside the co_await: g++ 12 may destroy an
  // argument temporary of an awaited call twice.
  asio::awaitable<Outcome> future = handler(std::move(ctx));
  // The resolver answers only after the handler has finished, with a success or an error alike.
  Outcome outcome = co_await std::move(future);
  resolver.resolve(outcome);
}

}  // namespace

// The span stays valid for the life of the process.
std::span<const CommandEntry> command_table() { return table(); }

// Looks a name up in a hash index that is built on first use from the table. Keys are views of the
// spec names and values point into the table, so neither is copied, and both depend on the table
// staying where it is.
const CommandEntry* find_command(std::string_view name) {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const CommandEntry*>();
    for (const auto& e : table()) m->emplace(e.spec.name, &e);
    return m;
  }();
  // The match is exact, including case; an unknown name gives null, which dispatch turns into
  // false.
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

// A null runtime selects the shell's own; shell_runtime() is not called when one is given.
Dispatcher::Dispatcher(std::shared_ptr<AppHandle> app, std::shared_ptr<ManagedState> states, SafeRuntime* runtime)
    : app_(std::move(app)), states_(std::move(states)), runtime_(runtime ? *runtime : shell_runtime()) {}

// Returns false for an unknown name before it moves anything out of the invocation. invoke depends
// on that: it still needs the name and the resolver to answer. After a true return the window
// label, the payload and the resolver have been moved from.
bool Dispatcher::dispatch(Invocation&& inv) {
  const CommandEntry* entry = find_command(inv.command);
  if (entry == nullptr) return false;
  // The context gets its name from the table entry, whose text outlives the task, and not from the
  // invocation, which may be gone before an async handler ends.
  CommandCtx ctx{entry->spec.name, std::move(inv.window_label), std::move(inv.payload), app_, states_};
  Resolver resolver = std::move(inv.resolver);
  // A sync handler runs on the calling thread and the resolver is answered before dispatch
  // returns, so a slow one holds up the caller.
  if (entry->spec.kind == CommandKind::Sync) {
    resolver.resolve(entry->sync(ctx));
    return true;
  }
  // These commands take no arguments from the page: whatever payload came with the call is
  // replaced with empty arguments before the task starts.
  if (entry->resolver_only) ctx.payload = empty_args();
  // Detached: nothing waits for the task and nothing cancels it.
  runtime_.spawn(run_async_command(entry->async, std::move(ctx), std::move(resolver)));
  // Says that the command was found and started. Whether it succeeds is told through the resolver
  // alone.
  return true;
}

// Like dispatch, but an unknown command gets an answer too, a failed reply with its name, so the
// caller is not left waiting.
void Dispatcher::invoke(Invocation inv) {
  // std::move only casts here and dispatch takes a reference, so after a false return inv is still
  // whole and can be used below.
  if (dispatch(std::move(inv))) return;
  const std::string name = inv.command;
  inv.resolver.resolve(Reply{false, Json(fmt::format("Command {} not found", name))});
}

// Turns a reply into text without letting a bad string break the answer. A result with the byte
// 0xFF in it makes the strict dump throw, and the caller then gets a failed reply with the
// exception's message instead of an altered result.
std::string reply_text(const Reply& reply) {
  try {
    return reply.to_json().dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    // The replace handler is used this time because the message itself may hold bytes that are not
    // UTF-8; a second throw would leave the function without a reply.
    return Reply{false, Json(std::string(e.what()))}.to_json().dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

namespace commands {

// Finds the CoreState among the managed states. The pointer refers to the object the states hold,
// so it must not be used after them. Command and key serve only the error text, which names the
// field and the command that asked for it.
std::expected<CoreState*, ShellError> core_state(std::string_view command, std::string_view key,
                                                 const ManagedState& states) {
  if (auto* s = states.find<CoreState>()) return s;
  return std::unexpected(ShellError{fmt::format(
      "state not managed for field `{}` on command `{}`: it was never registered as managed state", key, command)});
}

// Only makes the error value, of kind Internal and with the command's name in it; the handler that
// calls this has to return it as its own outcome.
DesktopError not_built(std::string_view command) {
  return DesktopError::make(ErrorKind::Internal, fmt::format("{} is not built in this program yet", command));
}

}  // namespace commands
}  // namespace pn::desktop
