#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "events/pairing_listeners.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::desktop::commands {

namespace {

// The pairing listener; the quick-share listener joins it once quick share is built.
Outcome register_nearby_listeners(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  auto listener = std::make_shared<PairingListener>(c.app);
  core->set_pairing_listener(listener);
  *state->pairing_listener.lock() = listener;
  return Json(nullptr);
}

asio::awaitable<Outcome> get_pairing_qr(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  PN_CO_TRY(link, core->get_pairing_qr());
  co_return Json(link);
}

asio::awaitable<Outcome> begin_pairing(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(device_id, c.args().required<std::string>("deviceId"));
  PN_CO_TRY(core, state->core());
  PN_CO_TRY(pairing_id, core->begin_pairing(device_id));
  co_return Json(pairing_id);
}

asio::awaitable<Outcome> confirm_pairing_sas(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(pairing_id, c.args().required<std::string>("pairingId"));
  PN_CO_TRY(words, c.args().required<std::vector<std::string>>("expectedSas"));
  PN_CO_TRY(core, state->core());
  // The commit at the end writes pairings.bin: off the runtime's threads.
  std::function<Status()> body = [core, pairing_id, words] { return core->confirm_pairing_sas(pairing_id, words); };
  auto offloaded = run_offloaded(std::move(body));
  auto ran = co_await std::move(offloaded);
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return Json(nullptr);
}

asio::awaitable<Outcome> cancel_pairing(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(pairing_id, c.args().required<std::string>("pairingId"));
  PN_CO_TRY(core, state->core());
  core->cancel_pairing(pairing_id);
  co_return Json(nullptr);
}

}  // namespace

std::span<const CommandRow> nearby_commands() {
  static const CommandRow rows[] = {
      {.name = "register_nearby_listeners", .sync = register_nearby_listeners},
      {.name = "get_nearby_device_id", .sync = not_built_sync<>},
      {.name = "get_nearby_tls_fingerprint", .sync = not_built_sync<>},
      {.name = "is_nearby_visible", .sync = not_built_sync<>},
      {.name = "is_nearby_discovering", .sync = not_built_sync<>},
      {.name = "set_nearby_visible", .async = not_built_async<Req<"visible", bool>, Req<"timeoutSecs", std::uint32_t>>},
      {.name = "start_nearby_discovery", .async = not_built_async<>},
      {.name = "stop_nearby_discovery", .async = not_built_async<>},
      {.name = "get_pairing_qr", .async = get_pairing_qr},
      {.name = "begin_pairing", .async = begin_pairing},
      {.name = "begin_pairing_from_qr", .async = not_built_async<Req<"qrPayload", std::string>>},
      {.name = "confirm_pairing_sas", .async = confirm_pairing_sas},
      {.name = "cancel_pairing", .async = cancel_pairing},
      {.name = "accept_nearby_incoming", .async = not_built_async<Req<"sessionId", std::string>>},
      {.name = "reject_incoming", .async = not_built_async<Req<"sessionId", std::string>>},
      {.name = "quick_share_show", .async = not_built_async<>},
      {.name = "quick_share_cancel", .sync = not_built_sync<>},
      {.name = "quick_share_begin_from_scan", .async = not_built_async<Req<"payload", std::string>>},
      {.name = "quick_share_begin_from_code", .async = not_built_async<Req<"code", std::string>>},
      {.name = "quick_share_confirm_sas", .async = not_built_async<Req<"expectedSas", std::vector<std::string>>>},
      {.name = "end_quick_share", .sync = not_built_sync<>},
      {.name = "peer_wifi_capabilities", .sync = not_built_sync<>},
      {.name = "respond_peer_wifi_consent", .sync = not_built_sync<Req<"sessionId", std::string>, Req<"accept", bool>>},
      {.name = "open_wifi_settings", .async = not_built_async<>},
      {.name = "local_path_offers", .sync = not_built_sync<Req<"deviceId", std::string>>},
  };
  return rows;
}

}  // namespace pn::desktop::commands
