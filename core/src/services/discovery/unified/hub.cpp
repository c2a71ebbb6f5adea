/*
 * Applies presence, link, pairing and expiry events to the unified registry and passes the
 * resulting notices to the current listener. The mutating methods build a batch under the registry
 * lock and call emit after releasing it, so a listener may call back into the hub without
 * deadlock. Reports find a row through the alias maps, which merging points at the surviving key,
 * so a device id need not equal its row's key. Two background coroutines complete the picture: one
 * sweeps stale entries, the other refreshes wire lanes whose connection is confirmed, and neither
 * holds a lock while it sleeps.
 */
#include "services/discovery/unified/hub.hpp"

#include <algorithm>
#include <chrono>

#include "obs/log/log.hpp"

namespace pn::unified {

void UnifiedHub::set_listener(std::shared_ptr<UnifiedDeviceListener> l) {
  // Declared outside the locked scope so that the previous listener's reference is dropped after
  // the unlock; its destructor may then use the hub.
  std::shared_ptr<UnifiedDeviceListener> old;
  {
    auto g = listener.lock();
    old = std::exchange(*g, std::move(l));
  }
}

void UnifiedHub::emit(UnifiedChanges batch) {
  if (batch.empty()) return;
  // The copied pointer keeps the listener alive through delivery even if another thread replaces
  // it meanwhile. A replaced listener can therefore still receive a batch already under way.
  std::shared_ptr<UnifiedDeviceListener> l;
  {
    auto g = listener.lock();
    l = *g;
  }
  if (l) deliver(*l, std::move(batch));
}

std::vector<UnifiedDevice> UnifiedHub::snapshot(const std::set<std::string>& retired_ids) {
  std::vector<UnifiedDevice> out;
  {
    auto g = registry.lock();
    out.reserve(g->rows.size());
    for (const auto& [k, row] : g->rows) out.push_back(row);
  }
  // The retired ids are applied to the copies after the unlock, so the registry keeps its own
  // values. Only the Own tier is lowered; a Friend row stays Friend.
  for (auto& row : out) {
    if (row.device_id && retired_ids.contains(*row.device_id)) {
      row.same_account = false;
      if (row.tier == UnifiedTier::Own) row.tier = UnifiedTier::Stranger;
    }
  }
  return out;
}

std::vector<std::string> UnifiedHub::device_ids() {
  std::vector<std::string> out;
  auto g = registry.lock();
  for (const auto& [k, row] : g->rows)
    if (row.device_id) out.push_back(*row.device_id);
  return out;
}

void UnifiedHub::set_server_presence(const std::string& device_id, bool online,
                                     const std::optional<std::string>& name) {
  UnifiedChanges batch;
  {
    const std::int64_t now = clock_->monotonic_ms();
    auto g = registry.lock();
    UnifiedRegistry& reg = *g;
    batch = reg.sweep(now);
    // There are three outcomes: an aliased device with a row is updated, an unknown device that is
    // online gets a row if the cap allows, and everything else changes no row. An offline report
    // never creates one.
    auto alias = reg.device_aliases.find(device_id);
    if (alias != reg.device_aliases.end()) {
      const std::string key = alias->second;
      if (reg.contains(key)) {
        const LaneFlags f = reg.set_lane(key, PresenceLane::Server, online, now, "relay presence");
        auto& row = reg.expect(key);
        const UnifiedDevice before = row;
        UnifiedRegistry::apply_flags(row, f);
        if (online) {
          row.tier = UnifiedTier::Own;
          // Only Offline and Failed are lifted to Reachable, so a presence report does not
          // overwrite another link state the row has reached.
          if (row.link_state == UnifiedLinkState::Offline || row.link_state == UnifiedLinkState::Failed)
            row.link_state = UnifiedLinkState::Reachable;
          offer_display_name(row, name, kNameFromRoster);
        }
        if (!(row == before)) batch.push_back(UnifiedChange::updated(row));
      }
    } else if (online && reg.may_create_row()) {
      UnifiedDevice row = new_unified_device(device_id);
      row.device_id = device_id;
      row.same_account = true;
      row.tier = UnifiedTier::Own;
      row.link_state = UnifiedLinkState::Reachable;
      // The lane is set before the row is stored, so both the stored row and the appeared notice
      // already carry the server flag.
      UnifiedRegistry::apply_flags(row, reg.set_lane(device_id, PresenceLane::Server, true, now, "relay presence"));
      offer_display_name(row, name, kNameFromRoster);
      reg.rows.emplace(device_id, row);
      reg.device_aliases[device_id] = device_id;
      // Moving is fine here because the map took its own copy two steps earlier.
      batch.push_back(UnifiedChange::appeared(std::move(row)));
    }
  }
  emit(std::move(batch));
}

void UnifiedHub::drop_server_lanes(std::string_view reason) {
  UnifiedChanges batch;
  {
    const std::int64_t now = clock_->monotonic_ms();
    auto g = registry.lock();
    UnifiedRegistry& reg = *g;
    // Keys are gathered first so that lanes are not changed while the map is being walked, and
    // sorted so that notices come in a stable order.
    std::vector<std::string> keys;
    for (const auto& [key, entry] : reg.lanes)
      if (entry.marks[static_cast<std::size_t>(PresenceLane::Server)].up) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
      // Lanes without a row, such as an account's "acct:" presence, are passed over and keep their
      // mark.
      if (!reg.contains(key)) continue;
      const LaneFlags f = reg.set_lane(key, PresenceLane::Server, false, now, reason);
      auto& row = reg.expect(key);
      UnifiedRegistry::apply_flags(row, f);
      batch.push_back(UnifiedChange::updated(row));
    }
  }
  emit(std::move(batch));
}

void UnifiedHub::refresh_device_row(const std::string& device_id, UnifiedLinkState state,
                                    std::optional<std::string> reason) {
  UnifiedChanges batch;
  {
    auto g = registry.lock();
    auto alias = g->device_aliases.find(device_id);
    // A device without an alias or a row is ignored: a link outcome never creates a row.
    if (alias == g->device_aliases.end()) return;
    auto* row = g->find(alias->second);
    if (row == nullptr) return;
    const UnifiedDevice before = *row;
    row->link_state = state;
    // Overwritten even when no reason is given, so a later success clears the text of an earlier
    // failure.
    row->failed_reason = std::move(reason);
    if (!(*row == before)) batch.push_back(UnifiedChange::updated(*row));
  }
  emit(std::move(batch));
}

void UnifiedHub::unpair_row(const std::string& peer_id) {
  UnifiedChanges batch;
  {
    const std::int64_t now = clock_->monotonic_ms();
    auto g = registry.lock();
    auto& reg = *g;
    auto alias = reg.device_aliases.find(peer_id);
    // Without an alias the peer id itself is tried as the key, which covers rows stored under that
    // id.
    const std::string key = alias != reg.device_aliases.end() ? alias->second : peer_id;
    auto* row = reg.find(key);
    if (row == nullptr) return;
    const bool was_paired = row->paired;
    row->paired = false;
    // Only a row something else still vouches for outlives its pairing.
    const bool kept = row->on_lan || row->on_ble || row->same_account || row->friend_account_id || row->on_server;
    // Devices of the same account keep their wire lane, as their link does not rest on the pairing
    // alone.
    if (!row->same_account) reg.set_lane(key, PresenceLane::Wire, false, now, "unpair");
    // A row known only through its pairing is removed, and the removal supplies the notices. A row
    // still seen on the LAN stays and is reported once: a second unpair finds it already unpaired
    // and emits nothing.
    if (!kept) {
      batch = reg.remove_entry(key, now);
    } else if (was_paired) {
      batch.push_back(UnifiedChange::updated(reg.expect(key)));
    }
  }
  emit(std::move(batch));
}

void UnifiedHub::merge_device_rows(const std::string& device_id, const PairedPeer& record, bool same_account) {
  // The BLE tag comes from the device key, which lets a row first seen under that tag be joined
  // with the one under the device id.
  const std::string tag = discovery::ble_visible_alias(record.device_key);
  const std::optional<std::string> name = record.name.empty() ? std::nullopt : std::optional(record.name);
  UnifiedChanges batch;
  {
    const std::int64_t now = clock_->monotonic_ms();
    auto g = registry.lock();
    UnifiedRegistry& reg = *g;
    batch = reg.sweep(now);
    auto [survivor, merged] = reg.merge_survivor(tag, device_id, now);
    unified_changes::append(batch, std::move(merged));
    // When the merge names no survivor, the device id becomes the key.
    const std::string key = survivor.value_or(device_id);
    // Remembered before the insertion, because it decides at the end between an appeared and an
    // updated notice.
    const bool existed = reg.contains(key);
    if (!existed) reg.rows.emplace(key, new_unified_device(key));
    unified_changes::append(batch, reg.merge_friend_row(key, device_id, now));
    // The reference is taken only after the friend merge, which may still change the rows.
    auto& row = reg.expect(key, "survivor entry present");
    const UnifiedDevice before = row;
    row.device_id = device_id;
    row.paired = true;
    if (same_account) {
      row.same_account = true;
      row.tier = UnifiedTier::Own;
    }
    reg.apply_friend_tier(row);
    offer_display_name(row, name, kNameObserved);
    if (!record.device_type.empty()) row.device_type = record.device_type;
    // Both names now lead to the survivor. If device d was folded into row k, a later relay report
    // for d finds k and updates it instead of creating a second row.
    reg.device_aliases[device_id] = key;
    reg.ble_aliases[tag] = key;
    if (!existed)
      batch.push_back(UnifiedChange::appeared(row));
    else if (!(row == before))
      batch.push_back(UnifiedChange::updated(row));
  }
  emit(std::move(batch));
}

// The shared pointer keeps the hub alive until the loop ends, so the owner has to set the flag or
// make the sleep fail.
boost::asio::awaitable<void> UnifiedHub::run_reaper(std::shared_ptr<UnifiedHub> hub,
                                                    std::shared_ptr<std::atomic<bool>> stop) {
  for (;;) {
    if (stop->load()) co_return;
    if (!co_await hub->clock().sleep_for(std::chrono::milliseconds(kReaperPeriodMs))) co_return;
    // Checked again because the flag may be set during the sleep; without this, one more sweep and
    // its notices would follow the stop.
    if (stop->load()) co_return;
    UnifiedChanges batch;
    {
      const std::int64_t now = hub->clock().monotonic_ms();
      auto g = hub->registry.lock();
      batch = g->sweep(now);
    }
    // Logged before emit, which takes the batch away.
    for (const auto& c : batch)
      if (c.kind == UnifiedChange::Kind::Lost)
        pn::log::info("pn::wire::ble", {{"key", c.key()}}, "unified row REAPED by the staleness sweep");
    hub->emit(std::move(batch));
  }
}

boost::asio::awaitable<void> UnifiedHub::run_wire_pin_keeper(std::weak_ptr<UnifiedHub> weak_hub,
                                                             std::weak_ptr<UnifiedHost> weak_host) {
  // Only the clock is held across the sleep. Hub and host are locked anew in each round and
  // released at its end, so this task does not prolong their lives while it waits.
  std::shared_ptr<Clock> clock;
  if (auto h = weak_hub.lock()) clock = h->clock_;
  if (!clock) co_return;
  for (;;) {
    if (!co_await clock->sleep_for(std::chrono::milliseconds(kWirePinKeeperPeriodMs))) co_return;
    auto hub = weak_hub.lock();
    auto host = weak_host.lock();
    if (!hub || !host) co_return;
    const std::int64_t now = clock->monotonic_ms();
    // The work is split in three: collect candidates under the lock, ask the host without it, then
    // lock again to refresh. Keys and ids are copied because the rows may change in between.
    std::vector<std::pair<std::string, std::string>> pinned;  // key, device id
    {
      auto g = hub->registry.lock();
      for (const auto& [key, e] : g->lanes) {
        if (!e.marks[static_cast<std::size_t>(PresenceLane::Wire)].since) continue;
        const auto* row = g->get(key);
        if (row == nullptr || !row->device_id) continue;
        pinned.emplace_back(key, *row->device_id);
      }
    }
    std::vector<std::string> live;
    for (const auto& [key, id] : pinned)
      if (host->peer_has_raw_conn(id)) live.push_back(key);
    if (live.empty()) continue;
    auto g = hub->registry.lock();
    // The wire mark is tested again because an unpair may have cleared it while the host was being
    // asked; a lane taken down meanwhile must not be refreshed.
    for (const auto& key : live)
      if (g->lane_marks(key)[static_cast<std::size_t>(PresenceLane::Wire)].since)
        g->touch_lane(key, PresenceLane::Wire, now, "wire confirmed up");
  }
}

}  // namespace pn::unified
