// After the account changed under this device: the thread that registers
// the device, ensures the signalling client and starts the heartbeat.
#include "obs/log/log.hpp"
#include "platform/thread/os_thread.hpp"
#include "runtime/core_session/account_change.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/account_server/account_server.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "session/seed_epoch/context.hpp"
#include "session/signal/signal_service.hpp"

namespace pn {

namespace {

constexpr std::string_view kLinkTarget = "pn::svc::account_link";
constexpr std::string_view kPresenceTarget = "pn::svc::presence";

// Holds the session weakly: once the session is gone, a change of account is silently ignored.
class SeedEpochFollowUp final : public seed_epoch::SeedEpochContext {
 public:
  explicit SeedEpochFollowUp(std::weak_ptr<CoreSession> session) : session_(std::move(session)) {}
  void account_changed() override {
    if (auto s = session_.lock()) account_change::spawn_after_account_change(s);
  }

 private:
  const std::weak_ptr<CoreSession> session_;
};

}  // namespace

namespace account_change {

// Failures end here: the caller gets no result, and a failed step doesn't keep the next from
// running. A failed registration is a warning, the other two only debug lines.
void run_steps(const Steps& steps) {
  if (auto r = steps.register_device(); !r)
    log::warn(kLinkTarget, "register after an account change failed: {}", r.error().display());
  if (auto r = steps.ensure_signal(); !r)
    log::debug(kPresenceTarget, "no WS after an account change: {}", r.error().display());
  if (auto r = steps.start_heartbeat(); !r)
    log::debug(kPresenceTarget, "no heartbeat after an account change: {}", r.error().display());
}

void refresh_listeners(CoreSession& session) {
  session.receive_drivers().refresh_accept_identity();
  // Without a presence service only the accept identity is refreshed.
  if (auto* p = session.presence()) p->serve_roster_devices();
}

// Moving the link, refreshing the listeners and restarting discovery happen on the caller's
// thread; only the three server steps go to the new one. A link that can't follow the account is
// logged and the rest still runs.
void spawn_after_account_change(const std::shared_ptr<CoreSession>& session) {
  // The link names the account the device is on before anything registers.
  if (auto account = session->identity_manager().account_id())
    if (auto moved = session->account_server_service().follow_account(*account); !moved)
      log::warn(kLinkTarget, "the link could not follow the new account: {}", moved.error().display());
  refresh_listeners(*session);
  session->restart_discovery();
  // Checked after the restart, so discovery restarts even on a device with no identity or no
  // signalling URL; only the server steps are skipped.
  if (!session->identity_manager().has_identity()) return;
  if (!session->link_book().cells.signal_url.lock()->has_value()) return;
  auto thread = spawn_os_thread("pn-account-chg", [weak = std::weak_ptr<CoreSession>(session)] {
    if (weak.expired()) return;
    // Each step holds the session only for its own call: the session may
    // close while the registration waits on the server.
    Steps steps;
    // The steps capture `weak` by reference, which holds because run_steps calls them before this
    // thread's function returns.
    steps.register_device = [&]() -> Status {
      auto s = weak.lock();
      if (!s) return fail(PnError::cancelled());
      auto r = s->register_with_server();
      if (!r) return fail(r.error());
      return {};
    };
    steps.ensure_signal = [&]() -> Status {
      // `s` must stay in scope until the return: `p` is a plain pointer into the session. A closed
      // session and an absent service give the same error.
      auto s = weak.lock();
      auto* p = s ? s->presence() : nullptr;
      return p ? p->ensure_signal_client() : fail(ErrorKind::Transport, "no signalling service");
    };
    steps.start_heartbeat = [&]() -> Status {
      auto s = weak.lock();
      auto* p = s ? s->presence() : nullptr;
      return p ? p->start_heartbeat() : fail(ErrorKind::Transport, "no presence service");
    };
    run_steps(steps);
  });
  if (!thread) panic("failed to spawn thread");
  // Nobody joins the thread, so it must own what it uses: its closure has its own weak pointer and
  // no reference to the caller's variables.
  thread->detach();
}

std::shared_ptr<seed_epoch::SeedEpochContext> seed_epoch_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SeedEpochFollowUp>(std::move(session));
}

}  // namespace account_change
}  // namespace pn
