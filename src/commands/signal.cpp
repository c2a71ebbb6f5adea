#include "commands/families.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::desktop::commands {

namespace {

Outcome clear_signal_server(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  core->clear_signal_server();
  return Json(nullptr);
}

Outcome set_server_url(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(url, c.args().required<std::string>("url"));
  PN_TRY(core, state->core());
  if (auto set = core->set_signal_server_url(url); !set) return reject(set.error());
  return Json(nullptr);
}

}  // namespace

std::span<const CommandRow> signal_commands() {
  static const CommandRow rows[] = {
      {.name = "set_signal_server", .async = not_built_async<Req<"url", std::string>>},
      {.name = "clear_signal_server", .sync = clear_signal_server},
      {.name = "set_server_url", .sync = set_server_url},
  };
  return rows;
}

}  // namespace pn::desktop::commands
