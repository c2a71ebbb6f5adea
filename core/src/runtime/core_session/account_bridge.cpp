// The account bridge's hints: a device of this account that connected in
// from the LAN is shown there for 120 s after its last contact, and a pass
// every 30 s retires what expired and puts back what the list lost.
#include "runtime/core_session/account_bridge.hpp"

#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/service.hpp"
#include "services/discovery/unified/hub.hpp"

namespace pn::account_bridge {

using boost::asio::ip::tcp;

// An entry without `since` never expires. With a ttl of 120000 and `since` 10000, it is still live
// at 129999 and expired at 130000.
bool is_expired(std::int64_t now, const discovery::AccountBridgeState::Entry& e, std::int64_t ttl_ms) {
  return e.since && now - *e.since >= ttl_ms;
}

void on_inbound_sighting(CoreSession& s, const std::string& device_id, const tcp::endpoint& remote) {
  if (!s.discovery->has_hub()) return;
  // The source port of the connection is dropped for the fixed one, so repeated contacts from one
  // address give equal endpoints to compare.
  const tcp::endpoint control(remote.address(), 53318);
  s.remember_lan_address(device_id, remote.address(), s.clock().unix_now_ms());
  // Stays false when the list already shows the device at this endpoint: the hint is then not this
  // bridge's, and its expiry must not take the row's address away.
  bool taken = false;
  if (!sightings::row_on_lan_at(s.list_unified_devices(), device_id, control))
    taken = sightings::on_bridge_sighting(s, device_id, control, sightings::Origin::InboundContact);
  const std::int64_t now = s.clock().monotonic_ms();
  auto g = s.discovery->bridge->live.lock();
  if (auto it = g->find(device_id); it != g->end()) {
    it->second.control = control;
    it->second.taken = it->second.taken || taken;
    // A contact renews a running term but gives none to an entry that has no expiry.
    if (it->second.since) it->second.since = now;
  } else {
    g->emplace(device_id, discovery::AccountBridgeState::Entry{control, now, taken});
  }
}

void retire_and_reassert(CoreSession& s) {
  const std::int64_t now = s.clock().monotonic_ms();
  // Expired entries are collected under the lock and handled after its release, so the calls into
  // sightings and the hub run without it.
  std::vector<std::pair<std::string, bool>> removed;
  {
    auto g = s.discovery->bridge->live.lock();
    for (auto it = g->begin(); it != g->end();) {
      if (is_expired(now, it->second, kHintTtlMs)) {
        removed.emplace_back(it->first, it->second.taken);
        it = g->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [id, taken] : removed) {
    if (!taken) continue;
    sightings::on_lan_lost(s, id);
    UnifiedChanges batch;
    {
      auto g = s.unified_hub->registry.lock();
      auto alias = g->device_aliases.find(id);
      if (alias != g->device_aliases.end()) {
        const std::string key = alias->second;
        g->set_lane_down(key, PresenceLane::Lan, s.clock().monotonic_ms(), "hint retired by its lane");
        // The row is looked up again after the lane change, and only one that still has an address
        // is changed and put in the batch.
        if (auto* row = g->find(key); row && row->lan_control_addr) {
          row->lan_control_addr.reset();
          batch.push_back(UnifiedChange::updated(*row));
        }
      }
    }
    // Emitted outside the registry lock, so a listener may read the list again.
    s.unified_hub->emit(std::move(batch));
  }
  const auto rows = s.list_unified_devices();
  std::vector<std::pair<std::string, tcp::endpoint>> missing;
  {
    auto g = s.discovery->bridge->live.lock();
    for (const auto& [id, e] : *g)
      if (!sightings::row_on_lan_at(rows, id, e.control)) missing.emplace_back(id, e.control);
  }
  std::vector<std::string> fed;
  for (const auto& [id, addr] : missing)
    if (sightings::on_bridge_sighting(s, id, addr, sightings::Origin::AccountAdvert)) fed.push_back(id);
  if (fed.empty()) return;
  // The lock was released while feeding, so each id is looked up anew; an entry erased meanwhile
  // is not brought back.
  auto g = s.discovery->bridge->live.lock();
  for (const auto& id : fed)
    if (auto it = g->find(id); it != g->end()) it->second.taken = true;
}

// Holds the clock strongly but the session only during a pass, so the sleep doesn't keep a closed
// session alive. The first pass comes one period after the start, and `stop` is read after each
// sleep.
boost::asio::awaitable<void> hints_loop(std::weak_ptr<CoreSession> weak, std::shared_ptr<std::atomic<bool>> stop) {
  std::shared_ptr<Clock> clock;
  if (auto s = weak.lock()) clock = s->clock_handle();
  if (!clock) co_return;
  for (;;) {
    if (!co_await clock->sleep_for(std::chrono::milliseconds(kPassPeriodMs))) co_return;
    if (stop->load()) co_return;
    auto s = weak.lock();
    if (!s) co_return;
    retire_and_reassert(*s);
  }
}

}  // namespace pn::account_bridge
