#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::desktop::commands {

namespace {

Outcome clipboard_is_enabled(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  return Json(core->clipboard->is_enabled());
}

asio::awaitable<Outcome> clipboard_set_enabled(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(enabled, c.args().required<bool>("enabled"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(
      std::move(core), [enabled](const CoreHandle& core) { return core->clipboard_set_enabled(enabled); });
  co_return co_await run_offloaded_null(std::move(body));
}

Outcome clipboard_history(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  return Json(core->clipboard->history_json());
}

Outcome clipboard_history_text(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(key, c.args().required<std::string>("key"));
  PN_TRY(core, state->core());
  auto text = core->clipboard->history_entry(key);
  return text ? Json(*text) : Json(nullptr);
}

Outcome clipboard_history_set_pinned(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  const Args args = c.args();
  PN_TRY(key, args.required<std::string>("key"));
  PN_TRY(pinned, args.required<bool>("pinned"));
  PN_TRY(core, state->core());
  if (auto r = core->clipboard->set_pinned(key, pinned); !r) return reject(r.error());
  return Json(nullptr);
}

Outcome clipboard_history_delete(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(key, c.args().required<std::string>("key"));
  PN_TRY(core, state->core());
  if (auto r = core->clipboard->delete_entry(key); !r) return reject(r.error());
  return Json(nullptr);
}

asio::awaitable<Outcome> clipboard_copy_entry_to_device(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  const Args args = c.args();
  PN_CO_TRY(key, args.required<std::string>("key"));
  PN_CO_TRY(device, args.required<std::string>("deviceId"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [key, device](const CoreHandle& core) {
    return core->clipboard_copy_entry_to_device(key, device);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

}  // namespace

std::span<const CommandRow> clipboard_commands() {
  static const CommandRow rows[] = {
      {.name = "register_clipboard_listener", .sync = not_built_sync<>},
      {.name = "clipboard_set_enabled", .async = clipboard_set_enabled},
      {.name = "clipboard_is_enabled", .sync = clipboard_is_enabled},
      {.name = "clipboard_files_auto_sync", .sync = not_built_sync<>},
      {.name = "clipboard_set_files_auto_sync", .sync = not_built_sync<Req<"enabled", bool>>},
      {.name = "clipboard_history", .sync = clipboard_history},
      {.name = "clipboard_history_text", .sync = clipboard_history_text},
      {.name = "clipboard_history_set_pinned", .sync = clipboard_history_set_pinned},
      {.name = "clipboard_history_delete", .sync = clipboard_history_delete},
      {.name = "clipboard_copy_entry_to_device", .async = clipboard_copy_entry_to_device},
      {.name = "clipboard_save_pick", .async = not_built_async<Req<"key", std::string>>},
      {.name = "clipboard_copy_text", .sync = not_built_sync<Req<"text", std::string>>},
      {.name = "clipboard_read_text", .async = not_built_async<>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
