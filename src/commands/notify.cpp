#include "commands/families.hpp"
#include "commands/offload.hpp"

namespace pn::desktop::commands {

namespace {

// `kind` and `tag` are read (the call fails without them) and not used.
asio::awaitable<Outcome> os_notify(CommandCtx c) {
  if (auto st = core_state(c); !st) co_return reject(std::move(st.error()));
  const Args args = c.args();
  PN_CO_TRY(kind, args.required<std::string>("kind"));
  PN_CO_TRY(tag, args.required<std::string>("tag"));
  PN_CO_TRY(title, args.required<std::string>("title"));
  PN_CO_TRY(body, args.required<std::string>("body"));
  (void)kind;
  (void)tag;
  std::shared_ptr<AppHandle> app = c.app;
  // The facility talks to the session's notification server: off the runtime.
  std::function<std::expected<void, std::string>()> show = [app, title, body] {
    return app->show_notification(title, body);
  };
  auto shown = co_await run_offloaded(std::move(show));
  if (!shown) co_return reject(shown.error());
  if (!*shown) co_return reject(ErrorKind::Internal, "notification refused: " + shown->error());
  co_return Json(nullptr);
}

}  // namespace

std::span<const CommandRow> notify_commands() {
  static const CommandRow rows[] = {
      {.name = "os_notify", .async = os_notify},
  };
  return rows;
}

}  // namespace pn::desktop::commands
