#pragma once
// The pairing service's registries as the core session holds them: the
// completed pairing records (pairings.bin), their epochs, the unpair guard,
// the ceremonies in flight, what it remembers of BLE links, and the
// quick-share records with their idle sweep. The pairing engine, the
// ceremonies and quick share itself build on this state.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "platform/clock/clock.hpp"
#include "ports/session_owner.hpp"
#include "services/pairing/pairing_record.hpp"

namespace pn {

// A map that keeps at most `cap` entries, dropping the oldest key first; a
// key already present keeps its place when its value is replaced.
template <class V>
struct BoundedMap {
  explicit BoundedMap(std::size_t cap) : cap(cap) {}
  void insert(const std::string& key, V value) {
    if (auto it = map.find(key); it != map.end()) {
      it->second = std::move(value);
      return;
    }
    while (map.size() >= cap && !order.empty()) {
      map.erase(order.front());
      order.pop_front();
    }
    order.push_back(key);
    map.emplace(key, std::move(value));
  }
  bool erase(const std::string& key) {
    if (map.erase(key) == 0) return false;
    std::erase(order, key);
    return true;
  }
  std::size_t cap;
  std::unordered_map<std::string, V> map;
  std::deque<std::string> order;
};

inline constexpr std::size_t kQuickRecordCap = 128;
inline constexpr std::int64_t kQuickShareIdleMs = 30 * 60 * 1000;

struct QuickShareRecord {
  PairingRecord pairing;
  std::int64_t last_activity_ms = 0;  // monotonic
};

class PairingService {
 public:
  PairingService(std::shared_ptr<Clock> clock, std::shared_ptr<sm::PeerTransferTable> transfers);

  // Records of the store, in file order (a later one of a peer replaces an earlier one).
  void load_records(std::vector<PersistedRecord> records);
  void set_store(PairingStore store);
  bool has_store();

  void insert_record(const std::string& peer_id, PairingRecord record);
  std::optional<PairingRecord> record_for_peer(const std::string& peer_id);
  std::vector<std::string> record_peer_ids();
  bool is_unpair_guarded(const std::string& peer_id);
  std::optional<std::string> ble_handle_for_peer(const std::string& peer_id);
  std::optional<std::string> peer_for_conn(const std::string& conn_id);

  // Ends quick-share sessions idle for 30 minutes whose peer has no transfer
  // running; the peers go to the ended set. Returns the ended peer ids.
  std::vector<std::string> quick_share_idle_sweep();

  Mutex<BoundedMap<PairingRecord>> records{"pairing records lock", kPairingRecordCap};
  Mutex<std::map<std::string, std::uint64_t>> record_epochs{"pairing record_epochs lock"};
  Mutex<std::set<std::string>> unpaired_guard{"pairing unpaired_guard lock"};
  Mutex<std::set<std::string>> inflight_ceremonies{"pairing inflight lock"};
  Mutex<std::map<std::string, std::string>> ble_handles{"pairing ble_handles lock"};
  Mutex<std::map<std::string, std::string>> ble_conn_peers{"pairing ble_conn_peers lock"};
  // The peer of the quick-share session that is live, if any.
  Mutex<std::optional<std::string>> live_quick_share{"pairing live quick share lock"};
  Mutex<BoundedMap<QuickShareRecord>> quick_records{"quick records lock", kQuickRecordCap};
  Mutex<std::set<std::string>> ended_quick_peers{"ended quick peers lock"};
  // The session owner the pairing layer hands carriers and sessions to;
  // none until the unified listeners are registered.
  const std::shared_ptr<UnifiedHookSlot> unified_hook = std::make_shared<UnifiedHookSlot>();
  // Installs the owner in place of the one held before (weakly, like it).
  void set_unified_hook(std::weak_ptr<SessionOwner> owner) { unified_hook->set(std::move(owner)); }

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<sm::PeerTransferTable> transfers_;
  Mutex<std::optional<PairingStore>> store_{"pairing records store lock"};
};

}  // namespace pn
