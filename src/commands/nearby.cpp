#include <tuple>

#include <fmt/format.h>

#include "commands/families.hpp"
#include "commands/offload.hpp"
#include "commands/receiver.hpp"
#include "events/discovery_listeners.hpp"
#include "events/pairing_listeners.hpp"
#include "platform/net_cost/registry.hpp"
#include "platform/peer_wifi/radio.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/discovery/nearby/receive_loop.hpp"
#include "services/discovery/nearby/visibility.hpp"
#include "services/pairing/live/quick_confirm.hpp"
#include "runtime/core_session/verbs/nearby.hpp"

namespace pn::desktop::commands {

namespace {

// The pairing, visibility and quick-share listeners; each slot is swapped
// under its own lock, so a second call replaces all three.
Outcome register_nearby_listeners(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  auto listener = std::make_shared<PairingListener>(c.app);
  core->nearby_pairing().set_listener(listener);
  { std::shared_ptr<PairingListener> old = std::exchange(*state->pairing_listener.lock(), listener); }
  auto visibility = std::make_shared<NearbyVisibilityListener>(c.app);
  core->nearby_discovery().visibility()->set_listener(visibility);
  { std::shared_ptr<NearbyVisibilityListener> old = std::exchange(*state->nearby_visibility_listener.lock(), visibility); }
  core->set_quick_share_listener(std::make_shared<QuickShareListener>(c.app));
  return Json(nullptr);
}

// Both block this thread on the core while ceremonies are torn down; never fail.
Outcome quick_share_cancel(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  core->quick_share_service().cancel();
  return Json(nullptr);
}

Outcome end_quick_share(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  core->end_quick_share();
  return Json(nullptr);
}

Outcome get_nearby_device_id(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  auto id = nearby_routing::local_nearby_identity(*core);
  if (!id) return reject(id.error());
  return Json(id->device_id);
}

Outcome get_nearby_tls_fingerprint(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  auto id = nearby_routing::local_nearby_identity(*core);
  if (!id) return reject(id.error());
  return Json(id->tls_fingerprint);
}

// The plain flag, without the deadline check: a timed visibility ends when
// the advertiser next asks.
Outcome is_nearby_visible(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  if (auto id = nearby_routing::local_nearby_identity(*core); !id) return reject(id.error());
  return Json(core->nearby_discovery().visibility()->is_visible());
}

Outcome is_nearby_discovering(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  auto g = state->session.lock();
  return Json(*g ? (*g)->nearby_discovery().is_discovering() : false);
}

asio::awaitable<Outcome> set_nearby_visible(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(visible, c.args().required<bool>("visible"));
  PN_CO_TRY(timeout_secs, c.args().required<std::uint32_t>("timeoutSecs"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [visible, timeout_secs](const CoreHandle& core) {
    return nearby_routing::set_nearby_visible(core, visible, timeout_secs);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

// Both listener slots are filled before anything starts and stay filled
// whatever the start answers.
asio::awaitable<Outcome> start_nearby_discovery(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  auto listener = std::make_shared<NearbyDiscoveryListener>(c.app);
  core->nearby_discovery().set_page_listener(listener);
  { std::shared_ptr<NearbyDiscoveryListener> old = std::exchange(*state->nearby_discovery_listener.lock(), listener); }
  std::function<Status()> body = over_core(std::move(core), [listener](const CoreHandle& core) -> Status {
    return nearby_routing::start_discovery(core, listener);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> stop_nearby_discovery(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [](const CoreHandle& core) -> Status {
    nearby_routing::stop_discovery(*core);
    return {};
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> get_pairing_qr(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  PN_CO_TRY(link, core->nearby_pairing().show_link());
  co_return Json(link);
}

asio::awaitable<Outcome> begin_pairing(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(device_id, c.args().required<std::string>("deviceId"));
  PN_CO_TRY(core, state->core());
  PN_CO_TRY(pairing_id, core->nearby_pairing().begin(device_id));
  co_return Json(pairing_id);
}

asio::awaitable<Outcome> confirm_pairing_sas(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(pairing_id, c.args().required<std::string>("pairingId"));
  PN_CO_TRY(words, c.args().required<std::vector<std::string>>("expectedSas"));
  PN_CO_TRY(core, state->core());
  // The commit at the end writes pairings.bin: off the runtime's threads.
  std::function<Status()> body = over_core(std::move(core), [pairing_id, words](const CoreHandle& core) {
    return core->nearby_pairing().confirm_sas(pairing_id, words);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> cancel_pairing(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(pairing_id, c.args().required<std::string>("pairingId"));
  PN_CO_TRY(core, state->core());
  core->nearby_pairing().cancel(pairing_id);
  co_return Json(nullptr);
}

// A quick-share verb that answers a value, on its own offload thread.
template <class T>
asio::awaitable<Outcome> offload_value(std::function<Result<T>()> body, Json (*to_json)(T)) {
  auto offloaded = run_offloaded(std::move(body));
  auto ran = co_await std::move(offloaded);
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return to_json(std::move(**ran));
}

Json text_json(std::string s) { return Json(std::move(s)); }

asio::awaitable<Outcome> begin_pairing_from_qr(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(qr, c.args().required<std::string>("qrPayload"));
  PN_CO_TRY(core, state->core());
  std::function<Result<std::string>()> body =
      over_core(std::move(core), [qr](const CoreHandle& core) { return core->nearby_pairing().begin_from_qr(qr); });
  co_return co_await offload_value(std::move(body), text_json);
}

// Needs no core. The routine's text reaches the page as it is, without an errorCode.
asio::awaitable<Outcome> open_wifi_settings(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  (void)state;
  std::function<Status()> body = [] { return platform::peer_wifi::enable_wifi_radio(platform::peer_wifi::system_radios()); };
  auto ran = co_await run_offloaded(std::move(body));
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ErrorKind::InvalidArgument, ran->error().message());
  co_return Json(nullptr);
}

asio::awaitable<Outcome> quick_share_show(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Result<QuickShareCode>()> body =
      over_core(std::move(core), [](const CoreHandle& core) { return core->quick_share_service().show(); });
  co_return co_await offload_value(std::move(body), quick_share_code_json);
}

asio::awaitable<Outcome> quick_share_begin_from_scan(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(payload, c.args().required<std::string>("payload"));
  PN_CO_TRY(core, state->core());
  std::function<Result<std::string>()> body = over_core(
      std::move(core), [payload](const CoreHandle& core) { return core->quick_share_service().begin_from_scan(payload); });
  co_return co_await offload_value(std::move(body), text_json);
}

// Blocks its offload thread for up to 20 s while the digits are sought.
asio::awaitable<Outcome> quick_share_begin_from_code(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(code, c.args().required<std::string>("code"));
  PN_CO_TRY(core, state->core());
  std::function<Result<std::string>()> body =
      over_core(std::move(core), [code](const CoreHandle& core) { return core->quick_share_service().begin_from_code(code); });
  co_return co_await offload_value(std::move(body), text_json);
}

asio::awaitable<Outcome> quick_share_confirm_sas(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(words, c.args().required<std::vector<std::string>>("expectedSas"));
  PN_CO_TRY(core, state->core());
  if (words.size() != 6)
    co_return reject(PnError::invalid_argument(fmt::format("quick-share SAS: expected 6 words, got {}", words.size())));
  std::function<Status()> body = over_core(std::move(core), [words](const CoreHandle& core) {
    return pairing::confirm_quick_share_sas(*core->pairing, words);
  });
  co_return co_await run_offloaded_null(std::move(body));
}

Outcome peer_wifi_capabilities(CommandCtx&) {
  const PeerWifiCaps caps = platform::peer_wifi::adapter_status();
  Json j = Json::object();
  j["can_host_ap"] = caps.can_host_ap;
  j["can_join_ap"] = caps.can_join_ap;
  j["join_needs_prompt"] = caps.join_needs_prompt;
  j["host_keeps_sta"] = caps.host_keeps_sta;
  j["join_keeps_sta"] = caps.join_keeps_sta;
  j["awdl"] = caps.awdl;
  return j;
}

Outcome respond_peer_wifi_consent(CommandCtx& c) {
  PN_TRY(session_id, c.args().required<std::string>("sessionId"));
  PN_TRY(accept, c.args().required<bool>("accept"));
  return Json(platform::peer_wifi::answer_consent(session_id, accept));
}

std::string_view cost_name(platform::net_cost::NetworkCost cost) {
  using C = platform::net_cost::NetworkCost;
  switch (cost) {
    case C::Metered: return "metered";
    case C::Unmetered: return "unmetered";
    case C::Unknown: return "unknown";
    case C::Offline: return "offline";
  }
  return "unknown";
}

Outcome local_path_offers(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(device_id, c.args().required<std::string>("deviceId"));
  Json offers = Json::array();
  bool adjacent = false;
  bool blocked = false;
  {
    auto held = state->session.lock();
    if (const std::shared_ptr<CoreSession>& core = *held) {
      const std::optional<bool> block = core->nearby_sends().relay_hints().hint(device_id);
      blocked = block.has_value();
      const bool flag = block.value_or(false);
      const PeerWifiCaps caps = platform::peer_wifi::adapter_status();
      const PeerWifiLanes lanes = platform::peer_wifi::lane_record().value_or(PeerWifiLanes{});
      if (core->has_live_ble_link(device_id)) {
        Json needs = Json::array();
        bool costs_station = false;
        const std::tuple<std::string_view, bool, const LaneState*, std::optional<bool>> rows[] = {
            {"host-ap", caps.can_host_ap, &lanes.host_ap, caps.host_keeps_sta},
            {"join-ap", caps.can_join_ap, &lanes.join_ap, caps.join_keeps_sta},
            {"awdl", caps.awdl, &lanes.awdl, std::nullopt}};
        for (const auto& [lane, usable, record, keeps_sta] : rows) {
          if (usable) continue;
          const auto* disabled = std::get_if<LaneDisabled>(record);
          if (!disabled) continue;
          Json need = Json::object();
          need["side"] = "this-device";
          need["lane"] = std::string(lane);
          need["reason"] = disabled->reason == LaneDisabledReason::RadioOff ? "radio-off" : "permission-missing";
          need["enable"] = std::string(lane_assist_text(disabled->enable));
          needs.push_back(std::move(need));
          if (keeps_sta && !*keeps_sta) costs_station = true;
        }
        if (!needs.empty()) {
          Json offer = Json::object();
          offer["kind"] = "wifi-peer";
          offer["role"] = nullptr;
          offer["costs_station_link"] = costs_station;
          offer["needs"] = std::move(needs);
          offer["cost"] = nullptr;
          offers.push_back(std::move(offer));
        }
      }
      if (flag) {
        Json offer = Json::object();
        offer["kind"] = "internet";
        offer["role"] = nullptr;
        offer["costs_station_link"] = false;
        offer["needs"] = Json::array();
        offer["cost"] = std::string(cost_name(platform::net_cost::current_cost()));
        offers.push_back(std::move(offer));
      }
      adjacent = core->has_live_ble_link(device_id);
    }
  }
  Json j = Json::object();
  j["offers"] = std::move(offers);
  j["peer_adjacent"] = adjacent;
  j["blocked_locally"] = blocked;
  return j;
}

}  // namespace

std::span<const CommandRow> nearby_commands() {
  static const CommandRow rows[] = {
      {.name = "register_nearby_listeners", .sync = register_nearby_listeners},
      {.name = "get_nearby_device_id", .sync = get_nearby_device_id},
      {.name = "get_nearby_tls_fingerprint", .sync = get_nearby_tls_fingerprint},
      {.name = "is_nearby_visible", .sync = is_nearby_visible},
      {.name = "is_nearby_discovering", .sync = is_nearby_discovering},
      {.name = "set_nearby_visible", .async = set_nearby_visible},
      {.name = "start_nearby_discovery", .async = start_nearby_discovery},
      {.name = "stop_nearby_discovery", .async = stop_nearby_discovery},
      {.name = "get_pairing_qr", .async = get_pairing_qr},
      {.name = "begin_pairing", .async = begin_pairing},
      {.name = "begin_pairing_from_qr", .async = begin_pairing_from_qr},
      {.name = "confirm_pairing_sas", .async = confirm_pairing_sas},
      {.name = "cancel_pairing", .async = cancel_pairing},
      {.name = "accept_nearby_incoming", .async = receiver::accept_nearby_incoming},
      {.name = "reject_incoming", .async = receiver::reject_incoming},
      {.name = "quick_share_show", .async = quick_share_show},
      {.name = "quick_share_cancel", .sync = quick_share_cancel},
      {.name = "quick_share_begin_from_scan", .async = quick_share_begin_from_scan},
      {.name = "quick_share_begin_from_code", .async = quick_share_begin_from_code},
      {.name = "quick_share_confirm_sas", .async = quick_share_confirm_sas},
      {.name = "end_quick_share", .sync = end_quick_share},
      {.name = "peer_wifi_capabilities", .sync = peer_wifi_capabilities},
      {.name = "respond_peer_wifi_consent", .sync = respond_peer_wifi_consent},
      {.name = "open_wifi_settings", .async = open_wifi_settings},
      {.name = "local_path_offers", .sync = local_path_offers},
  };
  return rows;
}

}  // namespace pn::desktop::commands
