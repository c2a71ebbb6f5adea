#include "platform/peer_wifi/registry.hpp"

#include <utility>

#include "domain/named_mutex.hpp"
#include "domain/sm/tables.hpp"

namespace pn::platform::peer_wifi {

namespace {

struct Registry {
  std::shared_ptr<PeerWifiPort> adapter;
  std::shared_ptr<PeerWifiSink> sink;
  std::uint64_t generation = 0;
  std::optional<PeerWifiLanes> lanes;
  std::optional<LaneState> sta_override;
  std::shared_ptr<PeerWifiLinkListener> link_listener;
  std::shared_ptr<PeerWifiConsentListener> consent_listener;
  std::map<std::string, std::weak_ptr<PendingConsent>> consents;
  std::uint64_t prompts = 0;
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
void set_adapter(std::shared_ptr<PeerWifiPort> a) {
  std::shared_ptr<PeerWifiPort> old;
  std::shared_ptr<PeerWifiSink> sink;
  {
    auto r = registry().lock();
    old = std::exchange(r->adapter, a);
    r->lanes.reset();
    sink = r->sink;
  }
  // The port is called and the old one released outside the lock.
  if (a && sink) a->set_sink(std::move(sink));
}

std::shared_ptr<PeerWifiPort> adapter() { return registry().lock()->adapter; }

void set_link_sink(std::shared_ptr<PeerWifiSink> sink) {
  std::shared_ptr<PeerWifiPort> port;
  std::shared_ptr<PeerWifiSink> old;
  {
    auto r = registry().lock();
    old = std::exchange(r->sink, sink);
    port = r->adapter;
  }
  if (port && sink) port->set_sink(std::move(sink));
}

std::uint64_t next_generation() { return ++registry().lock()->generation; }

PeerWifiCaps adapter_status() {
  auto a = adapter();
  if (!a) return {};
  return a->status();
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

// The port gets the sink again, as a platform may have dropped it.
void set_link_listener(std::shared_ptr<PeerWifiLinkListener> listener) {
  std::shared_ptr<PeerWifiLinkListener> old;
  std::shared_ptr<PeerWifiPort> port;
  std::shared_ptr<PeerWifiSink> sink;
  {
    auto r = registry().lock();
    old = std::exchange(r->link_listener, std::move(listener));
    port = r->adapter;
    sink = r->sink;
  }
  // The old one is released and the port called outside the lock.
  if (port && sink) port->set_sink(std::move(sink));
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

std::optional<bool> PendingConsent::answer() const { return state_.lock()->answer; }

void PendingConsent::set(bool accept) {
  std::function<void()> wake;
  {
    auto s = state_.lock();
    s->answer = accept;
    wake = std::move(s->wake);
  }
  if (wake) wake();
}

void PendingConsent::on_answer(std::function<void()> wake) {
  {
    auto s = state_.lock();
    if (!s->answer) {
      s->wake = std::move(wake);
      return;
    }
  }
  wake();
}

std::shared_ptr<PendingConsent> add_pending_consent(const std::string& session_id, const std::string& peer) {
  auto r = registry().lock();
  std::erase_if(r->consents, [](const auto& e) { return e.second.expired(); });
  if (auto it = r->consents.find(session_id); it != r->consents.end())
    if (auto held = it->second.lock(); held && held->peer() != peer) return nullptr;
  auto slot = std::make_shared<PendingConsent>(peer, ++r->prompts);
  r->consents[session_id] = slot;
  return slot;
}

void drop_pending_consent(const std::string& session_id, const PendingConsent& consent) {
  std::shared_ptr<PendingConsent> held;
  auto r = registry().lock();
  auto it = r->consents.find(session_id);
  if (it == r->consents.end()) return;
  held = it->second.lock();
  if (!held || held->number() == consent.number()) r->consents.erase(it);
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
