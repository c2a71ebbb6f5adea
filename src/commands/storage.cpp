#include "commands/families.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::desktop::commands {

namespace {

Outcome auto_delete_days(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  const auto days = core->auto_delete_days();
  return days ? Json(*days) : Json(nullptr);
}

}  // namespace

std::span<const CommandRow> storage_commands() {
  static const CommandRow rows[] = {
      {.name = "storage_usage", .async = not_built_async<>},
      {.name = "clear_staged_cache", .async = not_built_async<>},
      {.name = "set_auto_delete_days", .async = not_built_async<Opt<"days", std::uint32_t>>},
      {.name = "auto_delete_days", .sync = auto_delete_days},
  };
  return rows;
}

}  // namespace pn::desktop::commands
