#include <chrono>
#include <functional>

#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "events/discovery_listeners.hpp"
#include "events/peer_listeners.hpp"
#include "events/roster_listener.hpp"
#include "events/unified_device_listener.hpp"
#include "obs/log/log.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "runtime/core_session/core_session.hpp"
#include "wires/ble/service.hpp"

namespace pn::desktop::commands {

namespace {

using namespace std::chrono_literals;

// How long one wait of the phase forwarder lasts before it looks again
// whether its channel closed; bounds how long a shutting-down runtime waits.
constexpr auto kPhaseWait = 500ms;

void deliver_phase(pn::PeerPhaseListener& listener, sm::PhaseRecord record) {
  if (auto* t = std::get_if<sm::TransferPhaseRecord>(&record))
    return listener.on_transfer_phase(std::move(t->peer_device_id), t->phase, t->generation);
  auto& l = std::get<sm::LinkStateRecord>(record);
  auto phase = ble_link_phase_from_text(l.link_state);
  if (!phase) {
    log::warn("pn::svc::runtime", {{"state", l.link_state}},
              "a link-state record with an unknown state was dropped instead of reaching the page");
    return;
  }
  listener.on_link_state(std::move(l.peer_device_id), *phase, l.generation);
}

// Drains one registration's channel into the listener, each record on the
// blocking pool in the order sent; ends once the channel is closed and
// empty (a later registration took the slot) or the runtime shuts down.
asio::awaitable<void> forward_phases(SafeRuntime* rt, std::shared_ptr<sm::PhaseReceiver> receiver,
                                     std::shared_ptr<pn::PeerPhaseListener> listener) {
  // Callables are named before each co_await: g++ 12 may destroy an owning
  // temporary of an awaited call twice.
  for (;;) {
    auto wait = [receiver] { return receiver->recv_for(kPhaseWait); };
    auto next = co_await rt->spawn_blocking(std::move(wait));
    if (!next) co_return;
    if (!*next) {
      if (receiver->is_closed()) co_return;
      continue;
    }
    auto record = std::make_shared<sm::PhaseRecord>(std::move(**next));
    std::function<void()> deliver = [listener, record] { deliver_phase(*listener, std::move(*record)); };
    co_await async_runtime::run_client_callback(*rt, std::move(deliver));
  }
}

Outcome register_unified_listeners(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  auto unified = std::make_shared<UnifiedDeviceListener>(c.app);
  core->pairing->set_unified_hook(core);
  if (auto registry = core->unified_devices()) registry->set_listener(unified);
  *state->unified_device_listener.lock() = unified;

  auto roster = std::make_shared<RosterChangeListener>(c.app, core);
  core->roster_service().set_listener(roster);
  *state->roster_change_listener.lock() = roster;

  // Both go into the process-wide registry, which hands the port its sink again.
  platform::peer_wifi::set_link_listener(std::make_shared<PeerWifiLinkListener>(c.app));
  platform::peer_wifi::set_consent_listener(std::make_shared<PeerWifiConsentListener>(c.app));

  core->on_app_foreground(true);
  return Json(nullptr);
}

Outcome register_peer_phase_listener(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  auto listener = std::make_shared<PeerPhaseListener>(c.app);
  // Takes the phase slot for a fresh channel, then replays every peer's
  // current transfer phase into it, and every BLE link's phase.
  auto receiver = std::make_shared<sm::PhaseReceiver>(core->peer_transfers->register_listener());
  if (core->ble_control) core->ble_control->replay_link_phases();
  core->runtime().spawn(forward_phases(&core->runtime(), std::move(receiver), std::move(listener)));
  return Json(nullptr);
}

Outcome list_unified_devices(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  Json rows = Json::array();
  if (auto registry = core->unified_devices())
    for (auto& device : registry->snapshot()) rows.push_back(UnifiedDeviceRow::from_device(std::move(device)).to_json());
  return rows;
}

asio::awaitable<Outcome> start_discovery(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  if (!core->identity_manager().has_identity()) co_return reject(ErrorKind::NoAccount, "no account");
  auto listener = std::make_shared<DiscoveryListener>(c.app, core, state->peers);
  std::function<Status()> body =
      over_core(std::move(core), [listener](const CoreHandle& core) { return core->start_discovery(listener); });
  auto answer = co_await run_offloaded_null(std::move(body));
  if (answer) {
    std::shared_ptr<pn::desktop::DiscoveryListener> old = std::exchange(*state->discovery_listener.lock(), listener);
  }
  co_return answer;
}

asio::awaitable<Outcome> stop_discovery(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [](const CoreHandle& core) -> Status {
    core->stop_discovery();
    return {};
  });
  auto answer = co_await run_offloaded_null(std::move(body));
  std::shared_ptr<pn::desktop::DiscoveryListener> old = std::exchange(*state->discovery_listener.lock(), nullptr);
  co_return answer;
}

// False without a core, never an error.
Outcome is_discovering(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  auto g = state->session.lock();
  return Json(*g ? (*g)->is_discovering() : false);
}

// Unpairing a device that had no pairing succeeds and tells nobody.
asio::awaitable<Outcome> unpair_device(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(device_id, c.args().required<std::string>("deviceId"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [device_id](const CoreHandle& core) -> Status {
    (void)core->unpair_device(device_id);
    return {};
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> retry_connect(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(device_key, c.args().required<std::string>("deviceKey"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body =
      over_core(std::move(core), [device_key](const CoreHandle& core) { return core->retry_connect(device_key); });
  co_return co_await run_offloaded_null(std::move(body));
}

}  // namespace

std::span<const CommandRow> discovery_commands() {
  static const CommandRow rows[] = {
      {.name = "start_discovery", .async = start_discovery},
      {.name = "stop_discovery", .async = stop_discovery},
      {.name = "is_discovering", .sync = is_discovering},
      {.name = "register_unified_listeners", .sync = register_unified_listeners},
      {.name = "register_peer_phase_listener", .sync = register_peer_phase_listener},
      {.name = "list_unified_devices", .sync = list_unified_devices},
      {.name = "unpair_device", .async = unpair_device},
      {.name = "retry_connect", .async = retry_connect},
  };
  return rows;
}

}  // namespace pn::desktop::commands
