/*
 * Shows, confirms and restores the account's recovery phrase. The keystore's recovery record is
 * the state the commands share: reveal reads or makes it, confirm sets its flag, and recover
 * writes one after it has rebuilt the device identity from the seed in the escrow. All but the
 * status command run their work on an offload thread, since block_on holds its thread until the
 * server has answered. A recovery passes the one-time code and the phrase together to
 * recover_account.
 */
#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "domain/panic.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/accounts.hpp"
#include "services/recovery/escrow.hpp"

namespace pn::desktop::commands {

namespace {

// Without an account the record is not looked up, so the answer is exists false and confirmed
// false even if the keystore still had one.
Outcome recovery_phrase_status(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  const Keystore& keystore = core->keystore();
  const auto record = keystore.has_account() ? keystore.recovery_record() : std::nullopt;
  Json answer;
  answer["exists"] = record.has_value();
  answer["confirmed"] = record ? record->confirmed : false;
  return answer;
}

// The words of the stored phrase, once the escrow on the server holds the
// account seed under them (uploaded on the first reveal of the words made
// here). A device that never held the phrase (it joined the account from
// another device) has none to show; only an asked-for new phrase is made
// here, and it replaces the account's words on the server.
Result<std::string> reveal(CoreSession& core, bool new_phrase) {
  // Blocks on the server when it has to upload, so it belongs on an offload thread. With
  // new_phrase false and a stored record it returns the same words on every call.
  auto id = core.identity();
  if (!id) return fail(PnError::no_account());
  auto& keystore = core.keystore();
  auto record = keystore.recovery_record();
  const auto previous = record;
  if (!record && !new_phrase)
    return fail(ErrorKind::InvalidArgument,
                "this device never held the recovery phrase: it joined the account from another device, which can "
                "show the words");
  if (new_phrase) {
    RecoveryRecord fresh;
    if (auto r = crypto::os_random().fill(fresh.entropy.span()); !r) panic("OS CSPRNG must be available");
    // The next escrow still goes above every version this device wrote.
    if (record) fresh.escrow_version = record->escrow_version;
    record = std::move(fresh);
  }
  // Words already on the server are only shown: writing them again would
  // take the backup back from a newer phrase another device made since.
  const bool on_server = record->escrow_version > 0 || record->confirmed;
  // The confirmed flag counts as well as the version because recover() stores its record as
  // confirmed without setting a version. A record at version 3 returns here; one at version 0 and
  // unconfirmed goes on to the upload.
  if (!new_phrase && on_server) return recovery::entropy_to_phrase(record->entropy.span());
  // Stored before the upload: if the keystore refuses the record, the call ends here with nothing
  // sent to the server.
  if (auto r = keystore.set_recovery(*record); !r) return fail(r.error());
  auto writer = core.account().escrow_writer();
  if (!writer) return fail(writer.error());
  if (auto r = recovery::update_escrow(*writer, *record, id->account.seed.span()); !r) {
    // New words that did not reach the server are not kept: the device goes
    // on holding (and showing) the words the backup is under.
    if (new_phrase && previous) (void)keystore.set_recovery(*previous);
    // With new_phrase false there is nothing to put back, since the record written above is the
    // one that was already stored.
    return fail(r.error());
  }
  return recovery::entropy_to_phrase(record->entropy.span());
}

asio::awaitable<Outcome> reveal_recovery_phrase(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(new_phrase, c.args().optional<bool>("newPhrase"));
  PN_CO_TRY(core, state->core());
  std::function<Result<std::string>()> body = over_core(
      std::move(core), [fresh = new_phrase.value_or(false)](const CoreHandle& core) { return reveal(*core, fresh); });
  auto ran = co_await run_offloaded(std::move(body));
  // Two layers can fail: the outer result is the offload itself (no thread, channel closed), the
  // inner one is what reveal returned.
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  // The answer is built before the wipe; the other way round it would carry the wiped text.
  Json words(**ran);
  recovery::wipe_text(**ran);
  co_return words;
}

asio::awaitable<Outcome> confirm_recovery_phrase(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  // Reads the whole record, changes the flag and writes it back, so the entropy and the escrow
  // version stay as they were. From then on a plain reveal takes the words as already on the
  // server and just shows them.
  std::function<Status()> body = over_core(std::move(core), [](const CoreHandle& core) -> Status {
    auto record = core->keystore().recovery_record();
    if (!record) return fail(ErrorKind::InvalidArgument, "no recovery phrase has been revealed on this device");
    record->confirmed = true;
    return core->keystore().set_recovery(std::move(*record));
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> request_recovery_otp(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(handle, c.args().required<std::string>("handle"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [handle](const CoreHandle& core) -> Status {
    // The client itself is not used here; asking for it first ends the call with its error before
    // a code is requested.
    if (auto client = core->account_server_service().client(); !client) return fail(client.error());
    auto sent = core->runtime().block_on(recovery::request_otp(core->account_server_service().escrow_server(), handle));
    if (!sent) return fail(to_pn_error(std::move(sent.error())));
    return {};
  });
  co_return co_await run_offloaded_null(std::move(body));
}

// Owns its strings, so the body can outlive the command that read them. It is filled by position
// in recover_account: all five fields have one type, so a changed order here would still compile
// and mix them up.
struct RecoverArgs {
  std::string handle;
  std::string otp_code;
  std::string phrase;
  std::string device_name;
  std::string device_type;
};

Result<std::string> recover(const std::shared_ptr<CoreSession>& core, RecoverArgs a) {
  // The phrase text is wiped before the result is checked, so a mistyped phrase is cleared too.
  auto entropy = recovery::phrase_to_entropy(a.phrase);
  recovery::wipe_text(a.phrase);
  if (!entropy) return fail(entropy.error());
  // Refused before any request goes out, so a device that already has a key does not send the
  // one-time code.
  if (core->keystore().has_device_key()) return fail(PnError::account_exists());
  if (auto client = core->account_server_service().client(); !client) return fail(client.error());
  // The handle and the code are moved into the request; the entropy is passed on but kept, because
  // the record below stores it.
  auto seed = core->runtime().block_on(recovery::fetch_and_open_escrow(
      core->account_server_service().escrow_server(), std::move(a.handle), std::move(a.otp_code), *entropy));
  if (!seed) return fail(to_pn_error(std::move(seed.error())));
  // The last use of the seed: once the identity is made, the local copy is overwritten with an
  // empty key.
  if (auto made = identity::create_device_identity(core->identity_manager(), seed->span(), a.device_name, a.device_type);
      !made)
    return fail(made.error());
  *seed = crypto::SecretKey32();
  if (auto roster = roster::open_cached(core->roster_cache(), core->data_dir(), core->identity_manager()); !roster)
    return fail(roster.error());
  // Confirmed from the start, as the user has just typed these words in. That flag also keeps a
  // later plain reveal from uploading them again.
  RecoveryRecord record;
  record.entropy = *entropy;
  record.confirmed = true;
  if (auto r = core->keystore().set_recovery(std::move(record)); !r) return fail(r.error());
  // Comes after the identity, the roster and the record are in place; a failure in any of them
  // returns before it.
  core->account_changes().follow_up();
  auto account = core->identity_manager().account_id();
  if (!account) return fail(PnError::no_account());
  return *account;
}

asio::awaitable<Outcome> recover_account(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(handle, c.args().required<std::string>("handle"));
  PN_CO_TRY(code, c.args().required<std::string>("otpCode"));
  PN_CO_TRY(phrase, c.args().required<std::string>("phrase"));
  PN_CO_TRY(name, c.args().required<std::string>("deviceName"));
  PN_CO_TRY(type, c.args().required<std::string>("deviceType"));
  PN_CO_TRY(core, state->core());
  RecoverArgs a{std::move(handle), std::move(code), std::move(phrase), std::move(name), std::move(type)};
  // The lambda moves its arguments on to recover, so it is good for one run, which is what
  // run_offloaded gives it.
  std::function<Result<std::string>()> body = over_core(
      std::move(core), [a = std::move(a)](const CoreHandle& core) mutable { return recover(core, std::move(a)); });
  auto ran = co_await run_offloaded(std::move(body));
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return Json(**ran);
}

}  // namespace

std::span<const CommandRow> recovery_commands() {
  static const CommandRow rows[] = {
      {.name = "reveal_recovery_phrase", .async = reveal_recovery_phrase},
      {.name = "confirm_recovery_phrase", .async = confirm_recovery_phrase},
      {.name = "request_recovery_otp", .async = request_recovery_otp},
      {.name = "recover_account", .async = recover_account},
      {.name = "recovery_phrase_status", .sync = recovery_phrase_status},
  };
  return rows;
}

}  // namespace pn::desktop::commands
