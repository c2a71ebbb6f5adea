// The unified row of a peer that was just unpaired.
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/pair_state_engine.hpp"
#include "services/discovery/unified/hub.hpp"

namespace pn::pair_state {

void unpair_unified_row(CoreSession& s, const std::string& peer_id) {
  UnifiedChanges batch;
  {
    const std::int64_t now = s.clock().monotonic_ms();
    auto g = s.unified_hub->registry.lock();
    auto& reg = *g;
    auto alias = reg.device_aliases.find(peer_id);
    const std::string key = alias != reg.device_aliases.end() ? alias->second : peer_id;
    auto* row = reg.find(key);
    if (row == nullptr) return;
    const bool was_paired = row->paired;
    row->paired = false;
    // Only a row something else still vouches for outlives its pairing.
    const bool kept = row->on_lan || row->on_ble || row->same_account || row->friend_account_id || row->on_server;
    if (!row->same_account) reg.set_lane(key, PresenceLane::Wire, false, now, "unpair");
    if (!kept) {
      batch = reg.remove_entry(key, now);
    } else if (was_paired) {
      batch.push_back(UnifiedChange::updated(reg.expect(key)));
    }
  }
  s.unified_hub->emit(std::move(batch));
}

}  // namespace pn::pair_state
