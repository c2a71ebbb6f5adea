#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/accounts.hpp"

namespace pn::desktop::commands {

namespace {

Outcome clear_signal_server(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  core->signalling()->clear_server();
  return Json(nullptr);
}

Outcome set_server_url(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(url, c.args().required<std::string>("url"));
  PN_TRY(core, state->core());
  if (auto set = core->signalling()->set_server_url(url); !set) return reject(set.error());
  return Json(nullptr);
}

asio::awaitable<Outcome> set_signal_server(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(url, c.args().required<std::string>("url"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body =
      over_core(std::move(core), [url](const CoreHandle& core) { return core->signalling()->restart_at(url); });
  co_return co_await run_offloaded_null(std::move(body));
}

}  // namespace

std::span<const CommandRow> signal_commands() {
  static const CommandRow rows[] = {
      {.name = "set_signal_server", .async = set_signal_server},
      {.name = "clear_signal_server", .sync = clear_signal_server},
      {.name = "set_server_url", .sync = set_server_url},
  };
  return rows;
}

}  // namespace pn::desktop::commands
