// The account as the account server holds it: its roster, revocations and
// usage, the e-mail handles, deletion and sign-out. Each body runs on its
// offload thread and blocks on the session's runtime for the server call.

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "commands/account_bodies.hpp"
#include "domain/named_mutex.hpp"
#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "domain/crypto/cert_body.hpp"
#include "runtime/core_session/verbs/accounts.hpp"
#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/account_link/link_service.hpp"
#include "services/account_link/registration.hpp"

namespace pn::desktop::commands {

namespace link = account_link::service;

namespace {

// Carries out the account commands against the account server and brings the local link book and
// stores into line with its answers. A command reads its arguments, builds a body that captures
// them by value and hands it to the offload helpers; the body takes a client and identity from
// frame() or account_frame(), blocks on the runtime for the call and turns link errors into
// PnError through settle(). Handle changes and account deletion touch local state after the server
// has agreed. Sign-out differs: it wipes the local stores whatever the revocations gave, and holds
// the core step by step.
constexpr std::string_view kLinkTarget = "pn::svc::account_link";
constexpr std::string_view kBudgetText = "sign-out revocation budget exhausted";
// One budget for the whole loop of revocations, not for each call: if the first takes 5 s, the
// ones after it share the remaining 3 s.
constexpr std::int64_t kSignOutBudgetMs = 8'000;

// Whole seconds of wall time for signed requests; the division drops the rest, so 1999 ms becomes
// 1. Deadlines use the monotonic clock instead, as wall time can be set back or forward.
std::int64_t now_s(CoreSession& core) { return core.clock().unix_now_ms() / 1000; }

// The client, then the identity: the frame every signed request shares.
struct Frame {
  HealingServerApi client;
  AccountIdentity id;
};
// Both parts are moved into the Frame, so a caller can keep using them without going back to the
// account server service or the identity. An absent identity ends in no_account before a request
// is built.
Result<Frame> frame(CoreSession& core) {
  auto client = core.account_server_service().client();
  if (!client) return fail(client.error());
  auto id = core.identity();
  if (!id) return fail(PnError::no_account());
  return Frame{std::move(*client), std::move(*id)};
}

// As frame(), for a request the account key signs: a device parked as
// revoked signs nothing with it and sends nothing.
Result<Frame> account_frame(CoreSession& core) {
  if (core.account_server_service().parked())
    return fail(ErrorKind::CertInvalid, "{}", account_link::kDeviceRevokedText);
  // The parked test lives here and not in frame(), because usage and deletion hand over the device
  // key and take frame() directly.
  return frame(core);
}

link::AccountKey account_key(const AccountIdentity& id) { return {id.account.public_key, id.account.seed}; }

// A server step of a removal before anything changed: a server error or a
// lost answer is tried again a few times rather than refusing the removal.
template <class F>
auto retried(F step) -> decltype(step()) {
  // Four attempts with three pauses between them, 400, 800 and 1200 ms, so a step that keeps
  // failing adds 2.4 s of waiting. The sleep blocks the calling thread, which is why this belongs
  // in an offloaded body and not in a coroutine.
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    auto got = step();
    if (got || attempt >= kAttempts) return got;
    const std::string& text = got.error().message();
    // Apart from transport errors, the choice rests on how the message begins: "server 503" is
    // tried again, "server 404" goes straight back to the caller. Changing the wording of those
    // messages changes what is retried.
    const bool passing = got.error().kind() == ErrorKind::Transport || text.starts_with("server 5") ||
                         text.starts_with("rate limited");
    if (!passing) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(400 * attempt));
  }
}

// Moves either the error or the value out of the call's answer. The void case needs its own branch
// because there is no value to move from an expected<void>.
template <class T>
Result<T> settle(std::expected<T, LinkError> got) {
  if (!got) return fail(to_pn_error(std::move(got.error())));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*got);
}

// A code the server mails to the handle, asked under the account's key: the
// change of primary, a handle's removal and the account's deletion ask alike.
using SignedCodeAsk = link::Outcome<void> (*)(HealingServerApi, link::AccountKey, std::string);

// Shared by three commands that differ in the link function they pass. The pointer and the address
// are copied into the body, which checks for a parked device before anything is signed. Success
// carries no data, hence the null answer.
asio::awaitable<Outcome> ask_signed_code(CommandCtx c, SignedCodeAsk ask) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(email, c.args().required<std::string>("email"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [email, ask](const CoreHandle& core) -> Status {
    auto f = account_frame(*core);
    if (!f) return fail(f.error());
    auto got = settle(core->runtime().block_on(ask(f->client, account_key(f->id), email)));
    if (!got) return fail(got.error());
    return {};
  });
  co_return co_await run_offloaded_null(std::move(body));
}

// "profile.emails": the handles as a compact JSON array, in list order.
void publish_emails(CoreSession& core) {
  // The handles are read from the service's status at this moment, so call this after the link
  // book has been changed. The outcome of publishing is dropped on purpose: by then the handle
  // change itself is done, and the command does not fail over it.
  const LinkStatus link = core.account_server_service().status();
  (void)core.account().publish_profile_change("profile.emails", nlohmann::json(link.handles).dump()).value_or(false);
}

}  // namespace

// Two layers can fail and both become a rejection: the outer result tells whether the offloaded
// run took place, the inner one is what the body returned. The inner one may be looked at only
// after the outer has been found good.
asio::awaitable<Outcome> run_offloaded_json(std::function<Result<Json>()> body) {
  auto ran = co_await run_offloaded(std::move(body));
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return std::move(**ran);
}

// ---- roster, revocation, usage ----------------------------------------------

asio::awaitable<Outcome> get_server_roster(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [](const CoreHandle& core) -> Result<Json> {
    // Without an id of its own no entry is this device.
    const std::string self = core->identity_manager().device_id().value_or("");
    auto roster = core->account().refresh_server_roster();
    if (!roster) return fail(roster.error());
    // Collected into a set first, since each device below is looked up in it. A revoked device
    // stays in the answer with its flag set instead of being left out.
    std::set<std::string> revoked;
    for (const auto& r : roster->revocations) revoked.insert(r.device_id);
    Json out = Json::array();
    for (const auto& d : roster->devices) {
      Json entry;
      entry["deviceId"] = d.device_id;
      entry["name"] = d.name;
      entry["deviceType"] = d.type;
      entry["revoked"] = revoked.contains(d.device_id);
      // The test for an empty id matters: without it, a device entry with an empty id would pass
      // for this device when it has no id yet.
      entry["isSelf"] = !self.empty() && d.device_id == self;
      out.push_back(std::move(entry));
    }
    return out;
  });
  co_return co_await run_offloaded_json(std::move(body));
}

asio::awaitable<Outcome> revoke_device_on_server(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(device, c.args().required<std::string>("deviceId"));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [device](const CoreHandle& core) -> Result<Json> {
    auto f = account_frame(*core);
    if (!f) return fail(f.error());
    // A device removed without having been told yet learns it from the
    // roster here, before it signs a revocation under the account key.
    if (auto roster = core->account().refresh_server_roster(); !roster && core->account_server_service().parked())
      return fail(ErrorKind::CertInvalid, "{}", account_link::kDeviceRevokedText);
    // Resolved after the refresh, and the version is read after it too, so both rest on the newest
    // roster this device could get. A refresh that fails for another reason than parking does not
    // stop the revocation; it then goes on with the state already held.
    const std::string target = core->account().resolve_device_ref(device);
    const std::int64_t version = core->account_server_service().status().roster_version;
    auto call = link::send_signed_payload(f->client, account_key(f->id), target, version, now_s(*core));
    auto got = settle(core->runtime().block_on(std::move(call)));
    if (!got) return fail(got.error());
    return Json(*got);
  });
  co_return co_await run_offloaded_json(std::move(body));
}

// Another device out of the account: the account key is rotated, every
// device that stays gets a certificate under the new key, and the removed
// one keeps only the old key. Answers the account id after the rotation.
asio::awaitable<Outcome> remove_device(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(device, c.args().required<std::string>("deviceId"));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [device](const CoreHandle& core) -> Result<Json> {
    auto& identity = core->identity_manager();
    const auto self = identity.has_identity() ? identity.device_id() : std::nullopt;
    if (!self) return fail(PnError::no_account());
    // Here and in the roster search below the id is compared as given, without resolve_device_ref,
    // so the caller must pass the full device id.
    if (device == *self) return fail(ErrorKind::InvalidArgument, "cannot remove self (use wipe_account)");
    // One removal at a time: two rotations side by side would each make a
    // new account key from the same old one, and the later would undo the
    // earlier's certificates. The roster is read under the lock, so a second
    // removal of the same device finds it gone and rotates nothing.
    static Mutex<std::monostate> one_removal{"device removal lock"};
    // The guard lives until the body returns, through the retries and the rotation. The mutex is a
    // function static, hence shared by every run of this body, and a second removal waits on its
    // offload thread meanwhile.
    auto removing = one_removal.lock();
    auto roster = core->roster_service().snapshot();
    if (!roster) return fail(roster.error());
    const bool known = std::any_of(roster->begin(), roster->end(), [&](const SignedCertBody& cert) {
      // A certificate whose body does not decode counts as no match, and the search goes on. The
      // id compared is derived from the key in the certificate, not read from a name beside it.
      auto b = CertBody::from_cbor(cert.body);
      return b && key_id_hex(b->did) == device;
    });
    if (!known) return fail(PnError::unknown_device(device));
    // The rotation record is signed with the account key.
    if (core->account_server_service().parked())
      return fail(ErrorKind::CertInvalid, "{}", account_link::kDeviceRevokedText);

    auto server = retried([&] { return core->account().refresh_server_roster(); });
    if (!server) return fail(server.error());
    device_removal::RemovalRequest request;
    request.removed_device_id = device;
    // The roster can be moved out now because the search above was its last reader.
    request.roster_devices = std::move(*roster);
    for (const auto& r : server->revocations) request.revoked.insert(r.device_id);
    std::set<std::string> kept;
    // Keys are collected for the server's devices that carry no revocation: with A, B and C listed
    // and B revoked, the set is A and C. The revocations must be gathered in the loop above before
    // this one runs.
    for (const auto& d : server->devices)
      if (!request.revoked.contains(d.device_id)) kept.insert(d.device_id);
    auto keys = retried([&] { return core->account().collect_device_keys(kept); });
    if (!keys) return fail(keys.error());
    for (const auto& [id, key] : *keys) request.rotation_keys.emplace(id, key);
    // The steps before this one gather data and can be repeated, so they go through retried(). The
    // rotation makes a new account key and is called once; a failure is handed back as it is.
    auto account = core->rotate_account_identity(request);
    if (!account) return fail(account.error());
    return Json(*account);
  });
  co_return co_await run_offloaded_json(std::move(body));
}

asio::awaitable<Outcome> account_usage(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [](const CoreHandle& core) -> Result<Json> {
    auto f = frame(*core);
    if (!f) return fail(f.error());
    // Uses the device key with the account's public key, so the account seed is not passed to this
    // call and the parked test of account_frame() does not apply.
    link::DeviceKey device{f->id.device_id, f->id.device_seed};
    auto call = link::account_usage(f->client, f->id.account.public_key, std::move(device), now_s(*core));
    auto got = settle(core->runtime().block_on(std::move(call)));
    if (!got) return fail(got.error());
    Json out;
    out["account_id"] = got->account_id;
    out["plan_id"] = got->plan_id;
    out["month"] = got->month;
    // Set before the loop so that an answer without lanes still carries an empty array.
    out["lanes"] = Json::array();
    for (const auto& l : got->lanes) {
      Json lane;
      lane["lane"] = l.lane;
      lane["used_bytes"] = l.used_bytes;
      lane["limit_bytes"] = l.limit_bytes;
      lane["metered"] = l.metered;
      out["lanes"].push_back(std::move(lane));
    }
    return out;
  });
  co_return co_await run_offloaded_json(std::move(body));
}

// ---- e-mail handles -----------------------------------------------------------

asio::awaitable<Outcome> request_handle_otp(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(email, c.args().required<std::string>("email"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [email](const CoreHandle& core) -> Status {
    // Unsigned: it needs no identity.
    auto client = core->account_server_service().client();
    if (!client) return fail(client.error());
    auto got = core->runtime().block_on(client->request_handle_otp(email));
    // This call goes to the client itself and not through the link functions, so its error has to
    // be wrapped in a LinkError before it can be converted; settle() expects one already.
    if (!got) return fail(to_pn_error(LinkError{std::move(got.error())}));
    return {};
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> verify_handle_otp(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(email, c.args().required<std::string>("email"));
  PN_CO_TRY(code, c.args().required<std::string>("code"));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body =
      over_core(std::move(core), [email, code](const CoreHandle& core) -> Result<Json> {
        auto f = account_frame(*core);
        if (!f) return fail(f.error());
        auto got = settle(core->runtime().block_on(link::verify_handle(f->client, account_key(f->id), email, code)));
        if (!got) return fail(got.error());
        // Reached after the server accepted the code, so a refused code leaves the local list as
        // it was. Verifying an address that is already listed adds no second entry, and the order
        // of the list is kept.
        auto saved = core->link_book().change([&](LinkState& l) {
          if (std::find(l.handles.begin(), l.handles.end(), email) == l.handles.end()) l.handles.push_back(email);
          return true;
        });
        if (!saved) return fail(saved.error());
        publish_emails(*core);
        return link_status_json(core->account_server_service().status());
      });
  co_return co_await run_offloaded_json(std::move(body));
}

asio::awaitable<Outcome> resolve_handle(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(email, c.args().required<std::string>("email"));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [email](const CoreHandle& core) -> Result<Json> {
    auto got = core->account().resolve_user(email);
    if (!got) return fail(got.error());
    return Json(*got);
  });
  co_return co_await run_offloaded_json(std::move(body));
}

asio::awaitable<Outcome> request_change_primary_otp(CommandCtx c) {
  co_return co_await ask_signed_code(std::move(c), &link::request_change_primary_otp<HealingServerApi>);
}

asio::awaitable<Outcome> set_primary_handle(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(email, c.args().required<std::string>("email"));
  PN_CO_TRY(code, c.args().required<std::string>("code"));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body =
      over_core(std::move(core), [email, code](const CoreHandle& core) -> Result<Json> {
        auto f = account_frame(*core);
        if (!f) return fail(f.error());
        auto call = link::set_primary_handle(f->client, account_key(f->id), email, code, now_s(*core));
        auto got = settle(core->runtime().block_on(std::move(call)));
        if (!got) return fail(got.error());
        // The address is added if the book does not have it yet, so that the primary is always one
        // of the handles after this change.
        auto saved = core->link_book().change([&](LinkState& l) {
          if (std::find(l.handles.begin(), l.handles.end(), email) == l.handles.end()) l.handles.push_back(email);
          l.primary = email;
          return true;
        });
        if (!saved) return fail(saved.error());
        return link_status_json(core->account_server_service().status());
      });
  co_return co_await run_offloaded_json(std::move(body));
}

asio::awaitable<Outcome> request_remove_handle_otp(CommandCtx c) {
  co_return co_await ask_signed_code(std::move(c), &link::request_remove_handle_otp<HealingServerApi>);
}

asio::awaitable<Outcome> remove_handle(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(email, c.args().required<std::string>("email"));
  PN_CO_TRY(code, c.args().required<std::string>("code"));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body =
      over_core(std::move(core), [email, code](const CoreHandle& core) -> Result<Json> {
        auto f = account_frame(*core);
        if (!f) return fail(f.error());
        auto got = settle(core->runtime().block_on(link::remove_handle(f->client, account_key(f->id), email, code)));
        if (!got) return fail(got.error());
        auto saved = core->link_book().change([&](LinkState& l) {
          std::erase(l.handles, email);
          // Runs after the erase, so front() is the first handle that remains: with handles a and
          // b and a as primary, removing a makes b the primary. Removing the last handle leaves no
          // primary, and removing one that is not primary changes nothing here.
          if (l.primary == email) l.primary = l.handles.empty() ? std::nullopt : std::optional(l.handles.front());
          return true;
        });
        if (!saved) return fail(saved.error());
        // The handle is already gone on both sides at this point, so a failed refresh is logged
        // and does not turn the command into a failure.
        if (auto r = core->account().refresh_server_roster(); !r)
          log::debug(kLinkTarget, "roster refresh after handle removal skipped: {}", r.error().display());
        publish_emails(*core);
        return link_status_json(core->account_server_service().status());
      });
  co_return co_await run_offloaded_json(std::move(body));
}

// ---- deletion and sign-out ------------------------------------------------------

asio::awaitable<Outcome> request_delete_account_otp(CommandCtx c) {
  co_return co_await ask_signed_code(std::move(c), &link::request_delete_account_otp<HealingServerApi>);
}

asio::awaitable<Outcome> delete_account(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(code, c.args().required<std::string>("code"));
  PN_CO_TRY(core, state->core());
  std::function<Result<Json>()> body = over_core(std::move(core), [code](const CoreHandle& core) -> Result<Json> {
    // Takes frame() and the device key, so a parked device is not turned away here.
    auto f = frame(*core);
    if (!f) return fail(f.error());
    link::DeviceKey device{f->id.device_id, f->id.device_seed};
    auto call = link::delete_account(f->client, f->id.account.public_key, std::move(device), code, now_s(*core));
    auto got = settle(core->runtime().block_on(std::move(call)));
    if (!got) return fail(got.error());
    // The order matters: the stores are wiped once the server has confirmed the deletion. Wiping
    // first would lose the identity needed to ask again if the server refused the code. If the
    // wipe fails, the command reports that error in place of the receipt.
    if (auto wiped = core->wipe_local_stores(); !wiped) return fail(wiped.error());
    Json out;
    out["receipt_id"] = got->receipt_id;
    out["deleted_at"] = got->deleted_at;
    out["tables_purged"] = got->tables_purged;
    return out;
  });
  co_return co_await run_offloaded_json(std::move(body));
}

namespace {

// One revocation against the deadline: the server's answer, or nothing when
// the deadline came first (the call is then abandoned).
using Raced = std::optional<std::expected<std::uint64_t, LinkError>>;

// Turns a call with a result into one without, so the race needs to tell apart just who finished.
// The slot is a reference into the frame of revoke_before(), which must outlive this coroutine; it
// does, as it awaits the race.
asio::awaitable<void> into(asio::awaitable<std::expected<std::uint64_t, LinkError>> call, Raced& slot) {
  auto got = co_await std::move(call);
  slot.emplace(std::move(got));
}

asio::awaitable<Raced> revoke_before(Clock& clock, std::int64_t deadline_ms,
                                     asio::awaitable<std::expected<std::uint64_t, LinkError>> call) {
  using namespace boost::asio::experimental::awaitable_operators;
  Raced slot;
  auto timer = clock.sleep_until(deadline_ms);
  // The operator finishes with the first side to complete and cancels the other. Index 0 of the
  // variant is the call, whose void result shows as monostate, and index 1 is the timer.
  auto race = into(std::move(call), slot) || std::move(timer);
  std::variant<std::monostate, bool> first = co_await std::move(race);
  // If the timer is the winner the slot is cleared, so the caller sees a timeout even where an
  // answer was written while the race was being wound up.
  if (first.index() == 1) slot.reset();
  co_return slot;
}

}  // namespace

asio::awaitable<Outcome> sign_out_everywhere(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(held, state->core());
  // The core only for each step: the revocations are a loop of exchanges.
  std::function<Result<Json>()> body = [weak = std::weak_ptr<CoreSession>(held)]() -> Result<Json> {
    auto core = weak.lock();
    if (!core) return fail(PnError::cancelled());
    if (!core->identity_manager().has_identity()) return fail(PnError::no_account());
    const std::string self = core->identity_manager().device_id().value_or("");
    std::vector<std::string> targets;
    for (const auto& [id, name] : core->roster_service().cert_ids())
      if (id != self) targets.push_back(id);
    // This device comes last, so if the time runs out the others have had their turn first.
    // Without an id of its own, nothing is added here.
    if (!self.empty()) targets.push_back(self);

    std::vector<std::string> revoked;
    std::vector<std::string> not_revoked;
    std::optional<std::string> detail;
    {
      auto f = account_frame(*core);
      if (!f) {
        detail = f.error().display();
        // With no frame nothing can be signed, so all targets are reported as not revoked. The
        // flow still goes on to the wipe: signing out locally does not depend on the server.
        not_revoked = targets;
      } else {
        const std::int64_t version = core->account_server_service().status().roster_version;
        const std::shared_ptr<Clock> clock = core->clock_handle();
        // The strong reference is dropped before the loop. What the loop needs was taken
        // beforehand: the frame, the roster version and a shared handle to the clock, which keeps
        // the clock alive without the core.
        core.reset();
        // Fixed once for all targets. Started at 10 000 ms, the loop has until 18 000; a target
        // reached after that is listed as not revoked without a call being made.
        const std::int64_t deadline = clock->monotonic_ms() + kSignOutBudgetMs;
        for (const auto& target : targets) {
          if (clock->monotonic_ms() >= deadline) {
            if (!detail) detail = std::string(kBudgetText);
            not_revoked.push_back(target);
            continue;
          }
          // Held for one exchange and released at the end of the iteration. The runtime belongs to
          // the session, so it must stay held while block_on runs.
          auto step = weak.lock();
          if (!step) return fail(PnError::cancelled());
          auto call = link::send_signed_payload(f->client, account_key(f->id), target, version, now_s(*step));
          auto raced = step->runtime().block_on(revoke_before(*clock, deadline, std::move(call)));
          if (!raced) {
            if (!detail) detail = std::string(kBudgetText);
            not_revoked.push_back(target);
          } else if (!*raced) {
            // The first reason is kept and later ones are not reported, though each failed target
            // is still listed. One failure does not stop the loop.
            if (!detail) detail = account_link::link_error_text(raced->error());
            not_revoked.push_back(target);
          } else {
            revoked.push_back(target);
          }
        }
      }
    }
    // Taken anew because the branch above gave it up. If the session has ended meanwhile, the
    // command stops here and the wipe is not run.
    if (!(core = weak.lock())) return fail(PnError::cancelled());
    if (auto wiped = core->wipe_local_stores(); !wiped) return fail(wiped.error());
    Json out;
    out["revoked"] = revoked;
    out["not_revoked"] = not_revoked;
    out["detail"] = detail ? Json(*detail) : Json(nullptr);
    return out;
  };
  // Gives up the command's own strong reference before waiting on the body; otherwise this
  // coroutine would keep the core alive for the whole loop and the weak reference would serve no
  // purpose.
  held.reset();
  co_return co_await run_offloaded_json(std::move(body));
}

}  // namespace pn::desktop::commands
