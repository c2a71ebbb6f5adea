/*
 * Lets the page see the firewall's state, ask for the ports to be opened and start the system's
 * firewall settings. The first two hand their work to the shared firewall::desk() off the calling
 * coroutine, since it runs other programs and may wait for a password.
 */
#include "commands/families.hpp"
#include "commands/firewall_desk.hpp"
#include "commands/launch.hpp"
#include "commands/offload.hpp"

namespace pn::desktop::commands {

namespace {

Json status_json(const firewall::Probe& p) {
  Json j = Json::object();
  j["kind"] = std::string(firewall::kind_text(p.kind));
  const std::string_view state = firewall::state_of(p);
  j["state"] = std::string(state);
  j["ports"] = firewall::port_texts();
  // Derived from the state text, so "fixed" is the one state the page sees as allowed.
  j["allowed"] = state == "fixed";
  j["blocked"] = p.blocked;
  j["publicProfile"] = p.public_profile;
  j["blockAll"] = p.block_all;
  return j;
}

// Never an error: a check that could not run is "none", nothing needed.
asio::awaitable<Outcome> firewall_status(CommandCtx) {
  std::function<firewall::Probe()> body = [] { return firewall::desk().status(); };
  auto ran = co_await run_offloaded(std::move(body));
  co_return status_json(ran ? *ran : firewall::Probe{});
}

asio::awaitable<Outcome> firewall_open_ports(CommandCtx) {
  std::function<std::expected<std::string, DesktopError>()> body = [] { return firewall::desk().open_ports(); };
  auto ran = co_await run_offloaded(std::move(body));
  if (!ran) co_return reject(ran.error());
  // The desk has already worded this error, often with the commands to run by hand, so it is
  // passed on as it is.
  if (!*ran) co_return reject(ran->error());
  co_return Json(std::move(**ran));
}

Outcome open_firewall_settings(CommandCtx&) {
  if (!launch::start_firewall_settings()) return reject(ErrorKind::InvalidArgument, "no settings launcher");
  // Null says that the launcher was started, not that the user changed a setting.
  return Json(nullptr);
}

}  // namespace

std::span<const CommandRow> firewall_commands() {
  // Static, since the span handed out refers to these rows.
  static const CommandRow rows[] = {
      {.name = "firewall_status", .async = firewall_status},
      {.name = "firewall_open_ports", .async = firewall_open_ports},
      {.name = "open_firewall_settings", .sync = open_firewall_settings},
  };
  return rows;
}

}  // namespace pn::desktop::commands
