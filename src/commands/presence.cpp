#include "commands/families.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::desktop::commands {

namespace {

Outcome presence_online(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  return Json(core->presence_online());
}

// The heartbeat loop runs on the core's runtime; these only start and stop it.
Outcome start_presence_heartbeat(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  Presence* presence = core->presence();
  if (!presence) return reject(PnError(ErrorKind::Internal, "the presence service is not running"));
  if (auto r = presence->start_heartbeat(); !r) return reject(r.error());
  return Json(nullptr);
}

Outcome stop_presence_heartbeat(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  if (Presence* presence = core->presence()) presence->stop_heartbeat();
  return Json(nullptr);
}

}  // namespace

std::span<const CommandRow> presence_commands() {
  static const CommandRow rows[] = {
      {.name = "start_presence_heartbeat", .sync = start_presence_heartbeat},
      {.name = "stop_presence_heartbeat", .sync = stop_presence_heartbeat},
      {.name = "presence_online", .sync = presence_online},
      {.name = "set_presence_online", .async = not_built_async<Req<"on", bool>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
