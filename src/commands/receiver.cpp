/*
 * Starts and stops the nearby receiver and hands the user's answer on an incoming session to the
 * core's consents. The blocking calls run on an offload thread through run_offloaded_null, so a
 * command answers after its call has returned. Start and stop share one slot in the state that
 * holds the running receiver's handle: start fills it once the listeners are up, and stop empties
 * it before it closes them.
 */
#include "commands/receiver.hpp"

#include "commands/offload.hpp"
#include "events/incoming_listeners.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/local.hpp"
#include "runtime/core_session/verbs/nearby.hpp"
#include "services/sessions/receiver/lifecycle.hpp"
#include "services/sessions/receiver/consent.hpp"
#include "state/running_receiver.hpp"

namespace pn::desktop::commands::receiver {

asio::awaitable<Outcome> start_receiver(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  // A filled slot means a receiver is already running, and the call succeeds without a second one.
  // The running_context test below also catches a receiver started without an account identity,
  // whose handle never goes into the slot.
  if (*state->receiver.lock()) co_return Json(nullptr);
  // Read before the body takes `core` by move; the identity as it stood before the start decides
  // who owns the receiver.
  const bool account = core->identity_manager().has_identity();
  if (core->nearby_receiver().running_context()) co_return Json(nullptr);
  auto incoming = std::make_shared<IncomingNearbyListener>(c.app, state->recv_sessions);
  auto sessions = std::make_shared<IncomingSessionListener>(c.app, state->recv_sessions);
  // Carries the handle out of the body, whose own result is a bare Status. The offload thread
  // writes it before its answer is sent and this task reads it after the wait, so it needs no
  // lock.
  auto started = std::make_shared<std::shared_ptr<RunningReceiver>>();
  std::function<Status()> body =
      over_core(std::move(core), [incoming, sessions, started](const CoreHandle& core) -> Status {
        // No folder of its own: each session saves where the user chose last.
        receive_drivers::NearbyReceiverOptions options;
        options.session_listener = sessions;
        options.incoming_listener = incoming;
        auto running = core->nearby_receiver().start_receiver(options);
        if (!running) return fail(running.error());
        auto handle = std::make_shared<RunningReceiver>();
        handle->control_addr = running->control_addr;
        handle->stop = running->stop;
        handle->server = running->server;
        *started = std::move(handle);
        return {};
      });
  auto outcome = co_await run_offloaded_null(std::move(body));
  if (!outcome) co_return outcome;
  // Only a receiver started with an account identity is the desktop's to stop.
  if (account && *started) {
    std::shared_ptr<RunningReceiver> older = std::exchange(*state->receiver.lock(), std::move(*started));
  }
  co_return Json(nullptr);
}

asio::awaitable<Outcome> stop_receiver(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  // Taking the handle out leaves the slot empty: a second stop finds null, skips the flag and
  // still runs stop_receiver.
  std::shared_ptr<RunningReceiver> handle = std::exchange(*state->receiver.lock(), nullptr);
  // Raised here and not in the body, which may have to queue for a free offload thread.
  if (handle && handle->stop) handle->stop->store(true);
  // Whichever start made it, the receiver stops: both listeners are closed
  // before the answer, and a later start binds them again.
  std::function<Status()> body =
      over_core(std::move(core), [handle = std::move(handle)](const CoreHandle& core) mutable -> Status {
        handle.reset();
        core->nearby_receiver().stop_receiver();
        return {};
      });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> accept_incoming(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(session_id, c.args().required<std::string>("sessionId"));
  PN_CO_TRY(core, state->core());
  (void)session_id;
  co_return Json(nullptr);
}

asio::awaitable<Outcome> accept_nearby_incoming(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(session_id, c.args().required<std::string>("sessionId"));
  PN_CO_TRY(core, state->core());
  // The id is captured by value because the body runs to its end even when the waiting command is
  // gone. An error from the consents becomes the command's rejection.
  std::function<Status()> body =
      over_core(std::move(core), [session_id](const CoreHandle& core) { return core->nearby_receiver().consents()->accept(session_id); });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> reject_incoming(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(session_id, c.args().required<std::string>("sessionId"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(
      std::move(core), [session_id](const CoreHandle& core) { return core->nearby_receiver().consents()->decline(session_id); });
  co_return co_await run_offloaded_null(std::move(body));
}

}  // namespace pn::desktop::commands::receiver
