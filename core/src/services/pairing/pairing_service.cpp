#include "services/pairing/pairing_service.hpp"

namespace pn {

PairingService::PairingService(std::shared_ptr<Clock> clock, std::shared_ptr<sm::PeerTransferTable> transfers)
    : clock_(std::move(clock)), transfers_(std::move(transfers)) {}

void PairingService::load_records(std::vector<PersistedRecord> loaded) {
  auto r = records.lock();
  for (auto& p : loaded) r->insert(p.peer_id, std::move(p.record));
}

void PairingService::set_store(PairingStore store) { *store_.lock() = std::move(store); }

bool PairingService::has_store() { return store_.lock()->has_value(); }

void PairingService::insert_record(const std::string& peer_id, PairingRecord record) {
  records.lock()->insert(peer_id, std::move(record));
}

std::optional<PairingRecord> PairingService::record_for_peer(const std::string& peer_id) {
  auto r = records.lock();
  auto it = r->map.find(peer_id);
  if (it == r->map.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> PairingService::record_peer_ids() {
  auto r = records.lock();
  std::vector<std::string> out;
  out.reserve(r->map.size());
  for (const auto& [id, rec] : r->map) out.push_back(id);
  return out;
}

bool PairingService::is_unpair_guarded(const std::string& peer_id) { return unpaired_guard.lock()->contains(peer_id); }

std::optional<std::string> PairingService::ble_handle_for_peer(const std::string& peer_id) {
  auto h = ble_handles.lock();
  auto it = h->find(peer_id);
  if (it == h->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PairingService::peer_for_conn(const std::string& conn_id) {
  auto p = ble_conn_peers.lock();
  auto it = p->find(conn_id);
  if (it == p->end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> PairingService::quick_share_idle_sweep() {
  const std::int64_t now = clock_->monotonic_ms();
  std::vector<std::string> idle;
  {
    auto q = quick_records.lock();
    for (const auto& [peer, rec] : q->map) {
      if (now - rec.last_activity_ms >= kQuickShareIdleMs) idle.push_back(peer);
    }
  }
  std::vector<std::string> ended;
  for (const auto& peer : idle) {
    // A session whose transfer still runs is never swept for idleness.
    if (transfers_ && sm::is_busy(transfers_->apply_event(peer, sm::PeerTransferEvent::sweep()))) continue;
    bool removed = false;
    {
      auto q = quick_records.lock();
      auto it = q->map.find(peer);
      if (it != q->map.end() && now - it->second.last_activity_ms >= kQuickShareIdleMs) removed = q->erase(peer);
    }
    if (!removed) continue;
    ended_quick_peers.lock()->insert(peer);
    ended.push_back(peer);
  }
  return ended;
}

}  // namespace pn
