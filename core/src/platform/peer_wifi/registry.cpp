#include "platform/peer_wifi/registry.hpp"

#include <utility>

#include "domain/named_mutex.hpp"
#include "domain/sm/tables.hpp"

namespace pn::platform::peer_wifi {

namespace {

struct Registry {
  std::shared_ptr<PeerWifiAdapter> adapter;
  std::optional<PeerWifiLanes> lanes;
  std::optional<LaneState> sta_override;
  std::shared_ptr<PeerWifiLinkListener> link_listener;
  std::shared_ptr<PeerWifiConsentListener> consent_listener;
  std::map<std::string, std::weak_ptr<PendingConsent>> consents;
};

Mutex<Registry>& registry() {
  static auto* r = new Mutex<Registry>("peer wifi registry lock");
  return *r;
}

sm::RadioAvailSpec::State radio_state(const LaneState& lane) {
  using S = sm::RadioAvailSpec::State;
  if (std::holds_alternative<LaneReady>(lane)) return S::Available;
  if (const auto* d = std::get_if<LaneDisabled>(&lane))
    return d->reason == LaneDisabledReason::RadioOff ? S::Off : S::Denied;
  return S::NoApi;
}

}  // namespace

// The lane record was read from the adapter it replaces, so it goes with it.
void set_adapter(std::shared_ptr<PeerWifiAdapter> a) {
  std::shared_ptr<PeerWifiAdapter> old;
  {
    auto r = registry().lock();
    old = std::exchange(r->adapter, std::move(a));
    r->lanes.reset();
  }
  // The old one is released outside the lock.
}

std::shared_ptr<PeerWifiAdapter> adapter() { return registry().lock()->adapter; }

PeerWifiCaps adapter_status() {
  auto a = adapter();
  if (!a) return {};
  return a->status().value_or(PeerWifiCaps{});
}

PeerWifiLanes refresh_lane_availability() {
  auto a = adapter();
  const PeerWifiLanes lanes = a ? a->lanes() : PeerWifiLanes{};
  std::optional<LaneState> sta;
  {
    auto r = registry().lock();
    if (a) r->lanes = lanes;
    sta = r->sta_override;
  }
  auto& table = sm::radio_avail_table();
  sm::radio_avail_update(table, sm::radio_lane::kWifiAp, radio_state(lanes.host_ap), false,
                         sm::radio_cause::kPeerWifiLanes);
  sm::radio_avail_update(table, sm::radio_lane::kWifiSta, radio_state(sta ? *sta : lanes.join_ap), false,
                         sm::radio_cause::kPeerWifiLanes);
  sm::radio_avail_update(table, sm::radio_lane::kAwdl, radio_state(lanes.awdl), false,
                         sm::radio_cause::kPeerWifiLanes);
  return lanes;
}

std::optional<PeerWifiLanes> lane_record() { return registry().lock()->lanes; }

std::optional<std::string> adapter_caps() {
  auto a = adapter();
  return a ? a->caps_extra() : std::nullopt;
}

void set_wifi_sta_override(std::optional<LaneState> state) { registry().lock()->sta_override = std::move(state); }

void set_link_listener(std::shared_ptr<PeerWifiLinkListener> listener) {
  std::shared_ptr<PeerWifiLinkListener> old;
  {
    auto r = registry().lock();
    old = std::exchange(r->link_listener, std::move(listener));
  }
  // The old one is released outside the lock.
}

std::shared_ptr<PeerWifiLinkListener> link_listener() { return registry().lock()->link_listener; }

void set_consent_listener(std::shared_ptr<PeerWifiConsentListener> listener) {
  std::shared_ptr<PeerWifiConsentListener> old;
  {
    auto r = registry().lock();
    old = std::exchange(r->consent_listener, std::move(listener));
  }
}

std::shared_ptr<PeerWifiConsentListener> consent_listener() { return registry().lock()->consent_listener; }

std::optional<bool> PendingConsent::answer() const { return *answer_.lock(); }
void PendingConsent::set(bool accept) { *answer_.lock() = accept; }

std::shared_ptr<PendingConsent> add_pending_consent(const std::string& session_id) {
  auto slot = std::make_shared<PendingConsent>();
  auto r = registry().lock();
  std::erase_if(r->consents, [](const auto& e) { return e.second.expired(); });
  r->consents[session_id] = slot;
  return slot;
}

bool answer_consent(const std::string& session_id, bool accept) {
  std::shared_ptr<PendingConsent> waiting;
  {
    auto r = registry().lock();
    auto it = r->consents.find(session_id);
    if (it == r->consents.end()) return false;
    waiting = it->second.lock();
    r->consents.erase(it);
  }
  if (!waiting) return false;
  waiting->set(accept);
  return true;
}

}  // namespace pn::platform::peer_wifi
