#include "session/discovery/account_bridge.hpp"

#include <algorithm>

#include "platform/net/socket_addr.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/unified/hub.hpp"

namespace pn::discovery {

using boost::asio::ip::tcp;

namespace {

std::string endpoint_text(const tcp::endpoint& e) { return platform::net::socket_addr_text(e); }

}  // namespace

bool is_expired(std::int64_t now, const AccountBridgeState::Entry& e, std::int64_t ttl_ms) {
  return e.since && now - *e.since >= ttl_ms;
}

bool row_on_lan_at(const std::vector<UnifiedDevice>& rows, const std::string& device_id, const tcp::endpoint& addr) {
  const std::string text = endpoint_text(addr);
  return std::any_of(rows.begin(), rows.end(), [&](const UnifiedDevice& r) {
    return r.device_id && *r.device_id == device_id && r.on_lan && r.lan_control_addr && *r.lan_control_addr == text;
  });
}

AccountBridge::AccountBridge(std::shared_ptr<AccountBridgeContext> context, std::shared_ptr<DiscoveryHost> host,
                             std::shared_ptr<DiscoveryService> lan, std::shared_ptr<unified::UnifiedHub> hub,
                             std::shared_ptr<peers::Relations> relations, std::shared_ptr<peers::Addresses> addresses,
                             std::shared_ptr<Clock> clock)
    : context_(std::move(context)),
      host_(std::move(host)),
      lan_(std::move(lan)),
      hub_(std::move(hub)),
      relations_(std::move(relations)),
      addresses_(std::move(addresses)),
      clock_(std::move(clock)) {}

Status AccountBridge::start_lan(std::shared_ptr<DiscoveryListener> listener) {
  return lan_->start(host_, std::move(listener));
}

std::vector<UnifiedDevice> AccountBridge::rows() { return hub_->snapshot(relations_->revoked_devices()); }

void AccountBridge::on_inbound_sighting(const std::string& device_id, const tcp::endpoint& remote) {
  if (!lan_->has_hub()) return;
  const tcp::endpoint control(remote.address(), 53318);
  addresses_->remember_lan_address(device_id, remote.address(), clock_->unix_now_ms());
  bool taken = false;
  if (!row_on_lan_at(rows(), device_id, control)) taken = context_->inbound_sight(device_id, control);
  const std::int64_t now = clock_->monotonic_ms();
  auto g = lan_->bridge->live.lock();
  if (auto it = g->find(device_id); it != g->end()) {
    it->second.control = control;
    it->second.taken = it->second.taken || taken;
    if (it->second.since) it->second.since = now;
  } else {
    g->emplace(device_id, AccountBridgeState::Entry{control, now, taken});
  }
}

void AccountBridge::retire_and_reassert() {
  const std::int64_t now = clock_->monotonic_ms();
  std::vector<std::pair<std::string, bool>> removed;
  {
    auto g = lan_->bridge->live.lock();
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
    context_->bridge_lost(id);
    UnifiedChanges batch;
    {
      auto g = hub_->registry.lock();
      auto alias = g->device_aliases.find(id);
      if (alias != g->device_aliases.end()) {
        const std::string key = alias->second;
        g->set_lane_down(key, PresenceLane::Lan, clock_->monotonic_ms(), "hint retired by its lane");
        if (auto* row = g->find(key); row && row->lan_control_addr) {
          row->lan_control_addr.reset();
          batch.push_back(UnifiedChange::updated(*row));
        }
      }
    }
    hub_->emit(std::move(batch));
  }
  const auto listed = rows();
  std::vector<std::pair<std::string, tcp::endpoint>> missing;
  {
    auto g = lan_->bridge->live.lock();
    for (const auto& [id, e] : *g)
      if (!row_on_lan_at(listed, id, e.control)) missing.emplace_back(id, e.control);
  }
  std::vector<std::string> fed;
  for (const auto& [id, addr] : missing)
    if (context_->bridge_sight(id, addr)) fed.push_back(id);
  if (fed.empty()) return;
  auto g = lan_->bridge->live.lock();
  for (const auto& id : fed)
    if (auto it = g->find(id); it != g->end()) it->second.taken = true;
}

boost::asio::awaitable<void> AccountBridge::hints_loop(std::weak_ptr<AccountBridge> weak,
                                                       std::shared_ptr<std::atomic<bool>> stop) {
  std::shared_ptr<Clock> clock;
  if (auto b = weak.lock()) clock = b->clock_;
  if (!clock) co_return;
  for (;;) {
    if (!co_await clock->sleep_for(std::chrono::milliseconds(kPassPeriodMs))) co_return;
    if (stop->load()) co_return;
    auto b = weak.lock();
    if (!b) co_return;
    b->retire_and_reassert();
  }
}

}  // namespace pn::discovery
