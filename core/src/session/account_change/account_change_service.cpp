/*
 * Brings the running session in line with a changed account. The quick work (link, listeners,
 * discovery) runs on the calling thread, and the steps that may wait on the server go to a
 * detached thread. That thread holds only a weak pointer, and each step checks again that the
 * service exists and is running, so a stop or a closed session ends the follow-up between steps.
 * Nothing happens until `start` has set the running flag.
 */
#include "session/account_change/account_change_service.hpp"

#include "domain/panic.hpp"
#include "identity/manager.hpp"
#include "obs/log/log.hpp"
#include "platform/thread/os_thread.hpp"
#include "session/account/account.hpp"
#include "session/account_server/clients.hpp"
#include "services/account_link/link_book.hpp"
#include "session/receive_drivers/accept_identity.hpp"
#include "session/signal/presence.hpp"

namespace pn::account_change {

namespace {

constexpr std::string_view kLinkTarget = "pn::svc::account_link";
constexpr std::string_view kPresenceTarget = "pn::svc::presence";

PnError stopped() { return PnError::cancelled(); }

// The thread is detached and nobody joins it, so the body must hold whatever it uses itself, or
// weakly. Failing to get a thread panics.
void spawn(const char* name, std::function<void()> body) {
  auto thread = spawn_os_thread(name, std::move(body));
  if (!thread) panic("failed to spawn thread");
  thread->detach();
}

}  // namespace

// A failed step does not skip the next one: if registration fails, the signalling client and the
// heartbeat are still tried.
void run_steps(const Steps& steps) {
  if (auto r = steps.register_device(); !r)
    log::warn(kLinkTarget, "register after an account change failed: {}", r.error().display());
  if (auto r = steps.ensure_signal(); !r)
    log::debug(kPresenceTarget, "no WS after an account change: {}", r.error().display());
  if (auto r = steps.start_heartbeat(); !r)
    log::debug(kPresenceTarget, "no heartbeat after an account change: {}", r.error().display());
}

AccountChangeService::AccountChangeService(AccountChangeParts parts) : parts_(std::move(parts)) {}

void AccountChangeService::start() { running_.store(true); }

// Only flips the flag and waits for nothing; a step already in progress runs to its end.
void AccountChangeService::async_stop() { running_.store(false); }

void AccountChangeService::refresh_listeners() {
  if (!running()) return;
  parts_.receivers->refresh_accept_identity();
  parts_.presence->serve_roster_devices();
}

void AccountChangeService::follow_up() {
  if (!running()) return;
  // The link names the account the device is on before anything registers.
  if (auto account = parts_.identity->account_id())
    if (auto moved = parts_.accounts->follow_account(*account); !moved)
      log::warn(kLinkTarget, "the link could not follow the new account: {}", moved.error().display());
  refresh_listeners();
  parts_.context->restart_discovery();
  // Checked after the refresh and restart, so a device left without an identity, as after a wipe,
  // still has its listeners and discovery updated but starts no registration.
  if (!parts_.identity->has_identity()) return;
  if (!parts_.link->cells.signal_url.lock()->has_value()) return;
  spawn("pn-account-chg", [weak = weak_from_this()] { run_follow_up(weak); });
}

// A join ends on a runtime worker and restarting discovery may wait on the
// runtime, so the follow-up starts from a plain thread.
void AccountChangeService::follow_up_later() {
  if (!running()) return;
  // The listeners are refreshed here at once and again inside `follow_up`, which runs after the
  // link has followed the account.
  refresh_listeners();
  // Up to two threads result: this one runs `follow_up`, which may spawn another for the server
  // steps.
  spawn("pn-account-chg", [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->follow_up();
  });
}

void AccountChangeService::run_follow_up(const std::weak_ptr<AccountChangeService>& weak) {
  // Each step holds the service only for its own call: the session may
  // close while the registration waits on the server.
  auto live = [&weak]() -> std::shared_ptr<AccountChangeService> {
    auto self = weak.lock();
    // Null both when the service is gone and when it has been stopped, so callers need only one
    // check.
    return self && self->running() ? self : nullptr;
  };
  if (!live()) return;
  Steps steps;
  // The steps capture `live` by reference, which holds because `run_steps` calls them before this
  // function returns; they must not be stored for later.
  steps.register_device = [&]() -> Status {
    auto self = live();
    if (!self) return fail(stopped());
    auto r = self->parts_.registration->register_with_server();
    if (!r) return fail(r.error());
    return {};
  };
  steps.ensure_signal = [&]() -> Status {
    auto self = live();
    return self ? self->parts_.presence->ensure_signal_client() : fail(ErrorKind::Transport, "no signalling service");
  };
  steps.start_heartbeat = [&]() -> Status {
    auto self = live();
    return self ? self->parts_.presence->start_heartbeat() : fail(ErrorKind::Transport, "no presence service");
  };
  run_steps(steps);
}

}  // namespace pn::account_change
