#include "commands/families.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::desktop::commands {

namespace {

Outcome presence_online(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  return Json(core->presence_online());
}

}  // namespace

std::span<const CommandRow> presence_commands() {
  static const CommandRow rows[] = {
      {.name = "start_presence_heartbeat", .sync = not_built_sync<>},
      {.name = "stop_presence_heartbeat", .sync = not_built_sync<>},
      {.name = "presence_online", .sync = presence_online},
      {.name = "set_presence_online", .async = not_built_async<Req<"on", bool>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
