#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/local.hpp"
#include "runtime/core_session/verbs/accounts.hpp"

namespace pn::desktop::commands {

namespace {

Outcome presence_online(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  return Json(core->settings().presence_online());
}

// The heartbeat loop runs on the core's runtime; these only start and stop it.
Outcome start_presence_heartbeat(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  Presence* presence = core->signalling();
  if (!presence) return reject(PnError(ErrorKind::Internal, "the presence service is not running"));
  if (auto r = presence->start_heartbeat(); !r) return reject(r.error());
  return Json(nullptr);
}

Outcome stop_presence_heartbeat(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  if (Presence* presence = core->signalling()) presence->stop_heartbeat();
  return Json(nullptr);
}

// Off stops the heartbeat and the signalling client before the answer; on
// re-arms them on a thread of their own.
asio::awaitable<Outcome> set_presence_online(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(on, c.args().required<bool>("on"));
  PN_CO_TRY(core, state->core());
  co_return co_await run_offloaded_null(
      over_core(std::move(core), [on](const CoreHandle& core) { return core->settings().set_presence_online(on); }));
}

}  // namespace

std::span<const CommandRow> presence_commands() {
  static const CommandRow rows[] = {
      {.name = "start_presence_heartbeat", .sync = start_presence_heartbeat},
      {.name = "stop_presence_heartbeat", .sync = stop_presence_heartbeat},
      {.name = "presence_online", .sync = presence_online},
      {.name = "set_presence_online", .async = set_presence_online},
  };
  return rows;
}

}  // namespace pn::desktop::commands
