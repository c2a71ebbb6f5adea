// Friend rows and the merge after pairing.
#include <algorithm>

#include "services/discovery/engine/unified_devices/registry.hpp"

namespace pn {

namespace {
constexpr std::size_t friend_lane_idx(PresenceLane l) { return static_cast<std::size_t>(l); }
void relink_from_flags(UnifiedDevice& row) {
  row.link_state = (row.on_lan || row.on_ble || row.on_server) ? UnifiedLinkState::Reachable
                                                                : UnifiedLinkState::Offline;
}
}  // namespace

UnifiedChanges UnifiedRegistry::set_friend_devices(const std::string& account_id,
                                                   const std::vector<std::string>& device_ids, std::int64_t now) {
  if (device_ids.empty()) return {};
  std::vector<std::string> removed;
  for (auto it = friend_devices.begin(); it != friend_devices.end();) {
    if (it->second == account_id && std::find(device_ids.begin(), device_ids.end(), it->first) == device_ids.end()) {
      removed.push_back(it->first);
      it = friend_devices.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(removed.begin(), removed.end());
  UnifiedChanges out;
  for (const auto& key : device_keys(removed)) unified_changes::append(out, drop_friend_device(key, now));
  for (const auto& id : device_ids) friend_devices[id] = account_id;
  return out;
}

UnifiedChanges UnifiedRegistry::drop_friend_device(const std::string& key, std::int64_t now) {
  const bool wire_up = lane_marks(key)[friend_lane_idx(PresenceLane::Wire)].up;
  if (!contains(key)) return {};
  const LaneFlags f = set_lane(key, PresenceLane::Server, false, now, "friend dropped");
  auto& row = expect(key);
  const UnifiedDevice before = row;
  row.friend_account_id.reset();
  row.tier = row.same_account ? UnifiedTier::Own : UnifiedTier::Stranger;
  apply_flags(row, f);
  if (!wire_up) relink_from_flags(row);
  if (!row.on_lan && !row.on_ble && !row.on_server && !row.same_account && !row.paired && !wire_up)
    return remove_entry(key, now);
  UnifiedChanges out;
  if (!(row == before)) out.push_back(UnifiedChange::updated(row));
  return out;
}

std::vector<std::string> UnifiedRegistry::device_keys(const std::vector<std::string>& device_ids) const {
  std::vector<std::string> keys;
  for (const auto& id : device_ids) {
    auto it = device_aliases.find(id);
    if (it == device_aliases.end()) continue;
    if (std::find(keys.begin(), keys.end(), it->second) == keys.end()) keys.push_back(it->second);
  }
  return keys;
}

std::vector<std::string> UnifiedRegistry::friend_rows(const std::string& account_id,
                                                      const std::vector<std::string>& device_ids) const {
  const std::string placeholder = "friend:" + account_id;
  std::vector<std::string> keys;
  for (const auto& [k, row] : rows)
    if (row.friend_account_id == account_id && k != placeholder) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (const auto& k : device_keys(device_ids))
    if (k != placeholder && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  return keys;
}

UnifiedChanges UnifiedRegistry::apply_friend_presence(const std::string& key, const std::string& account_id,
                                                      const std::optional<std::string>& name, bool online,
                                                      const std::optional<std::vector<std::string>>& device_ids,
                                                      std::int64_t now) {
  const bool wire_up = lane_marks(key)[friend_lane_idx(PresenceLane::Wire)].up;
  const auto* existing = get(key);
  if (existing == nullptr) return {};
  bool up = online;
  if (existing->device_id && device_ids)
    up = up && std::find(device_ids->begin(), device_ids->end(), *existing->device_id) != device_ids->end();
  const LaneFlags f = set_lane(key, PresenceLane::Server, up, now, "friend presence");
  auto& row = expect(key);
  const UnifiedDevice before = row;
  if (row.tier != UnifiedTier::Own) row.tier = UnifiedTier::Friend;
  row.friend_account_id = account_id;
  apply_flags(row, f);
  offer_display_name(row, name, kNameFromFriend);
  if (up) {
    if (row.link_state == UnifiedLinkState::Offline || row.link_state == UnifiedLinkState::Failed)
      row.link_state = UnifiedLinkState::Reachable;
  } else if (!wire_up) {
    relink_from_flags(row);
  }
  UnifiedChanges out;
  if (!(row == before)) out.push_back(UnifiedChange::updated(row));
  return out;
}

UnifiedChanges UnifiedRegistry::clear_friend_channel(const std::string& key, PresenceLane lane, std::int64_t now) {
  if (!contains(key)) return {};
  const LaneFlags f = set_lane(key, lane, false, now, "friend channel cleared");
  auto& row = expect(key);
  const UnifiedDevice before = row;
  apply_flags(row, f);
  if (row.on_lan) {
    row.link_state = UnifiedLinkState::Reachable;
  } else {
    row.lan_control_addr.reset();
    relink_from_flags(row);
    // A row with no lane left goes offline, not away, when it still has a
    // relation to this device: the user keeps seeing a paired, sibling or
    // friend device as everywhere else.
    if (!row.on_ble && !row.on_server && !row.paired && !row.same_account && !row.friend_account_id)
      return remove_entry(key, now);
  }
  UnifiedChanges out;
  if (!(row == before)) out.push_back(UnifiedChange::updated(row));
  return out;
}

// ---- visibility off --------------------------------------------------------------

UnifiedChanges UnifiedRegistry::withdraw_nearby_presence(std::int64_t now, std::string_view reason) {
  std::vector<std::string> keys;
  for (const auto& [key, row] : rows)
    if (!row.same_account && !row.friend_account_id) keys.push_back(key);
  UnifiedChanges out;
  for (const auto& key : keys) {
    set_lane_down(key, PresenceLane::Beacon, now, reason);
    set_lane_down(key, PresenceLane::Lan, now, reason);
    auto& row = expect(key);
    const UnifiedDevice before = row;
    apply_flags(row, flags_of(lane_marks(key)));
    if (!row.on_lan) row.lan_control_addr.reset();
    relink_from_flags(row);
    if (!row.on_ble && !row.on_server && !row.paired) {
      unified_changes::append(out, remove_entry(key, now));
      continue;
    }
    if (!(row == before)) out.push_back(UnifiedChange::updated(row));
  }
  return out;
}

// ---- merge after pairing -------------------------------------------------------

std::pair<std::optional<std::string>, UnifiedChanges> UnifiedRegistry::merge_survivor(const std::string& tag_alias,
                                                                                      const std::string& device_id,
                                                                                      std::int64_t now) {
  auto d = device_aliases.find(device_id);
  auto t = ble_aliases.find(tag_alias);
  if (d != device_aliases.end()) {
    const std::string survivor = d->second;
    if (t != ble_aliases.end() && t->second != survivor) {
      const std::string absorbed = t->second;
      return {survivor, merge_rows(survivor, absorbed, now)};
    }
    return {survivor, {}};
  }
  if (t != ble_aliases.end()) return {t->second, {}};
  return {std::nullopt, {}};
}

UnifiedChanges UnifiedRegistry::merge_rows(const std::string& survivor, const std::string& absorbed,
                                           std::int64_t now) {
  auto taken = take_row(absorbed);
  if (!taken) return {};
  for (auto& [alias, k] : ble_aliases)
    if (k == absorbed) k = survivor;
  for (auto& [id, k] : device_aliases)
    if (k == absorbed) k = survivor;

  const LaneMarks from = lane_marks(absorbed);
  drop_presence(absorbed, now, "merge");
  const bool any = std::any_of(from.begin(), from.end(), [](const LaneMark& l) { return l.since || l.up; });
  if (any) {
    LaneMarks merged = lane_marks(survivor);
    for (std::size_t i = 0; i < 4; ++i) {
      merged[i].up = merged[i].up || from[i].up;
      if (i == friend_lane_idx(PresenceLane::Beacon)) {
        if (from[i].since) merged[i].since = from[i].since;
      } else if (from[i].since) {
        merged[i].since = merged[i].since ? std::max(*merged[i].since, *from[i].since) : from[i].since;
      }
    }
    const bool seen = std::any_of(merged.begin(), merged.end(), [](const LaneMark& l) { return l.up; });
    if (auto t = record_presence(survivor, seen ? PresenceState::Seen : PresenceState::Stale, now, "merge", &merged))
      log_presence_transition(*t);
    lanes[survivor].marks = merged;
  }

  if (auto* row = find(survivor)) {
    const UnifiedDevice& a = *taken;
    apply_flags(*row, flags_of(lane_marks(survivor)));
    auto keep = [](auto& mine, const auto& theirs) {
      if (!mine) mine = theirs;
    };
    keep(row->friend_account_id, a.friend_account_id);
    keep(row->ble_addr, a.ble_addr);
    keep(row->ble_token, a.ble_token);
    keep(row->rssi, a.rssi);
    if (!row->lan_control_addr) {
      row->lan_control_addr = a.lan_control_addr;
      row->lan_proven_ms = a.lan_proven_ms;
    }
    keep(row->device_type, a.device_type);
    if (row->name_priority < a.name_priority) offer_display_name(*row, a.display_name, a.name_priority);
    // Trust flags only ever come from verified sources (pairing records, the
    // roster, checked adverts), so either row's flag is a verified one.
    row->paired = row->paired || a.paired;
    row->same_account = row->same_account || a.same_account;
    row->tier = std::min(row->tier, a.tier);
  }
  UnifiedChanges out;
  out.push_back(UnifiedChange::lost(absorbed));
  return out;
}

UnifiedChanges UnifiedRegistry::merge_friend_row(const std::string& key, const std::string& device_id,
                                                 std::int64_t now) {
  auto f = friend_devices.find(device_id);
  if (f == friend_devices.end()) return {};
  const std::string placeholder = "friend:" + f->second;
  if (placeholder == key || !contains(placeholder)) return {};
  return merge_rows(key, placeholder, now);
}

void UnifiedRegistry::apply_friend_tier(UnifiedDevice& row) const {
  if (!row.device_id) return;
  auto f = friend_devices.find(*row.device_id);
  if (f == friend_devices.end()) return;
  if (row.tier != UnifiedTier::Own) row.tier = UnifiedTier::Friend;
  row.friend_account_id = f->second;
}

}  // namespace pn
