#include "services/discovery/engine/unified_devices/registry.hpp"

#include <algorithm>

#include "domain/panic.hpp"
#include "domain/sm/state_table.hpp"

namespace pn {

namespace {

constexpr std::size_t idx(PresenceLane l) { return static_cast<std::size_t>(l); }

std::string state_text(const std::optional<PresenceState>& s) {
  if (!s) return "None";
  return *s == PresenceState::Seen ? "Some(Seen)" : "Some(Stale)";
}

// now - since, saturating.
std::int64_t age(std::int64_t since, std::int64_t now) { return sm::held_between(since, now); }

PresenceState state_of(const LaneMarks& m) {
  for (const auto& l : m)
    if (l.up) return PresenceState::Seen;
  return PresenceState::Stale;
}

void recompute_link(UnifiedDevice& row) {
  const bool any = row.on_lan || row.on_ble || row.on_server;
  row.link_state = any ? UnifiedLinkState::Reachable : UnifiedLinkState::Offline;
}

}  // namespace

void log_presence_transition(const PresenceTransition& t) {
  sm::log_transition_line("peer_presence", t.key, "", "", state_text(t.from), state_text(t.to), t.held_ms, t.cause);
}

const UnifiedDevice* UnifiedRegistry::get(const std::string& key) const {
  auto it = rows.find(key);
  return it == rows.end() ? nullptr : &it->second;
}

UnifiedDevice* UnifiedRegistry::find(const std::string& key) {
  auto it = rows.find(key);
  return it == rows.end() ? nullptr : &it->second;
}

UnifiedDevice& UnifiedRegistry::expect(const std::string& key, const char* what) {
  auto* r = find(key);
  if (r == nullptr) pn::panic(what);
  return *r;
}

std::optional<UnifiedDevice> UnifiedRegistry::take_row(const std::string& key) {
  auto it = rows.find(key);
  if (it == rows.end()) return std::nullopt;
  UnifiedDevice row = std::move(it->second);
  rows.erase(it);
  return row;
}

UnifiedChanges UnifiedRegistry::remove_entry(const std::string& key, std::int64_t now) {
  if (!take_row(key)) return {};
  for (auto it = ble_aliases.begin(); it != ble_aliases.end();) {
    if (it->second == key) {
      alias_tables.erase(it->first);
      it = ble_aliases.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(device_aliases, [&](const auto& e) { return e.second == key; });
  drop_presence(key, now, "entry removed");
  UnifiedChanges out;
  out.push_back(UnifiedChange::lost(key));
  return out;
}

LaneMarks UnifiedRegistry::lane_marks(const std::string& key) const {
  auto it = lanes.find(key);
  return it == lanes.end() ? LaneMarks{} : it->second.marks;
}

LaneFlags UnifiedRegistry::flags_of(const LaneMarks& m) {
  return LaneFlags{m[idx(PresenceLane::Lan)].up, m[idx(PresenceLane::Beacon)].up || m[idx(PresenceLane::Wire)].up,
                   m[idx(PresenceLane::Server)].up};
}

void UnifiedRegistry::apply_flags(UnifiedDevice& row, LaneFlags f) {
  row.on_lan = f.on_lan;
  row.on_ble = f.on_ble;
  row.on_server = f.on_server;
}

std::optional<PresenceTransition> UnifiedRegistry::record_presence(const std::string& key, PresenceState state,
                                                                   std::int64_t now, std::string_view reason,
                                                                   const LaneMarks* marks) {
  auto it = lanes.find(key);
  if (it == lanes.end()) {
    PresenceEntry e;
    if (marks != nullptr) e.marks = *marks;
    e.changed_at = now;
    e.state = state;
    lanes.emplace(key, e);
    return PresenceTransition{key, std::nullopt, state, 0, std::string(reason)};
  }
  PresenceEntry& e = it->second;
  const PresenceState from = e.state;
  const std::int64_t held = age(e.changed_at, now);
  if (state != from) e.changed_at = now;
  e.state = state;
  if (state == from) return std::nullopt;
  return PresenceTransition{key, from, state, held, std::string(reason)};
}

namespace {
template <class Change>
void change_lane(UnifiedRegistry& reg, const std::string& key, std::int64_t now, std::string_view reason,
                 Change&& change) {
  LaneMarks marks = reg.lane_marks(key);
  change(marks);
  if (auto t = reg.record_presence(key, state_of(marks), now, reason, &marks)) log_presence_transition(*t);
  reg.lanes[key].marks = marks;
}
}  // namespace

LaneFlags UnifiedRegistry::set_lane(const std::string& key, PresenceLane lane, bool up, std::int64_t now,
                                    std::string_view reason) {
  change_lane(*this, key, now, reason, [&](LaneMarks& m) {
    auto& l = m[idx(lane)];
    if (up) {
      l.up = true;
      l.since = now;
    } else {
      l.up = false;
    }
  });
  return flags_of(lanes[key].marks);
}

void UnifiedRegistry::set_lane_down(const std::string& key, PresenceLane lane, std::int64_t now,
                                    std::string_view reason) {
  change_lane(*this, key, now, reason, [&](LaneMarks& m) { m[idx(lane)] = LaneMark{}; });
}

void UnifiedRegistry::touch_lane(const std::string& key, PresenceLane lane, std::int64_t now,
                                 std::string_view reason) {
  change_lane(*this, key, now, reason, [&](LaneMarks& m) { m[idx(lane)].since = now; });
}

void UnifiedRegistry::drop_presence(const std::string& key, std::int64_t now, std::string_view cause) {
  auto it = lanes.find(key);
  if (it == lanes.end()) return;
  PresenceTransition t{key, it->second.state, std::nullopt, age(it->second.changed_at, now), std::string(cause)};
  lanes.erase(it);
  log_presence_transition(t);
}

UnifiedChanges UnifiedRegistry::on_wire_down(const std::string& key, std::int64_t now) {
  set_lane_down(key, PresenceLane::Wire, now, "control wire down");
  const LaneMarks marks = lane_marks(key);
  const auto& beacon = marks[idx(PresenceLane::Beacon)];
  const bool fresh_beacon = beacon.since && age(*beacon.since, now) <= kBeaconFreshMs;
  auto* row = find(key);
  if (row == nullptr) return {};
  const UnifiedDevice before = *row;
  if (fresh_beacon) {
    apply_flags(*row, flags_of(marks));
  } else {
    const LaneFlags f = set_lane(key, PresenceLane::Beacon, false, now, "no beacon behind the wire");
    row = &expect(key);
    apply_flags(*row, f);
    row->ble_addr.reset();
    row->rssi.reset();
  }
  recompute_link(*row);
  if (!row->on_lan && !row->on_ble && !row->on_server && !row->friend_account_id && !row->paired &&
      !row->same_account)
    return remove_entry(key, now);
  UnifiedChanges out;
  if (!(*row == before)) out.push_back(UnifiedChange::updated(*row));
  return out;
}

UnifiedChanges UnifiedRegistry::sweep(std::int64_t now) {
  UnifiedChanges out;
  auto collect = [&](auto&& pred) {
    std::vector<std::string> keys;
    for (const auto& [k, e] : lanes)
      if (pred(k, e.marks, e)) keys.push_back(k);
    return keys;
  };

  // 1. Wire pins: the later of the pin and the beacon, past 120 s.
  for (const auto& key : collect([&](const std::string&, const LaneMarks& m, const PresenceEntry&) {
         const auto& w = m[idx(PresenceLane::Wire)];
         if (!w.since) return false;
         std::int64_t pin = *w.since;
         if (const auto& b = m[idx(PresenceLane::Beacon)]; b.since) pin = std::max(pin, *b.since);
         return age(pin, now) > kPinAndHintMs;
       })) {
    set_lane_down(key, PresenceLane::Beacon, now, "wire pin expired");
    unified_changes::append(out, on_wire_down(key, now));
  }

  // 2. LAN dial hints of rows that left the LAN. An address the device
  // proved itself at stays, with when: it is where the row says it was last.
  for (const auto& key : collect([&](const std::string& k, const LaneMarks& m, const PresenceEntry&) {
         const auto& l = m[idx(PresenceLane::Lan)];
         if (!l.since || age(*l.since, now) <= kPinAndHintMs || m[idx(PresenceLane::Wire)].up) return false;
         const auto* row = get(k);
         return row != nullptr && !row->on_lan && row->lan_control_addr.has_value() && !row->lan_proven_ms;
       })) {
    set_lane_down(key, PresenceLane::Lan, now, "dial hint expired");
    auto& row = expect(key);
    row.lan_control_addr.reset();
    out.push_back(UnifiedChange::updated(row));
  }

  // 3. Stale beacons of rows off the LAN.
  for (const auto& key : collect([&](const std::string& k, const LaneMarks& m, const PresenceEntry&) {
         const auto& b = m[idx(PresenceLane::Beacon)];
         if (!b.since || age(*b.since, now) <= kBeaconFreshMs || m[idx(PresenceLane::Wire)].up) return false;
         const auto* row = get(k);
         return row != nullptr && !row->on_lan;
       })) {
    const auto& row0 = expect(key);
    if (!row0.on_server && !row0.paired && !row0.same_account && !row0.friend_account_id) {
      unified_changes::append(out, remove_entry(key, now));
      continue;
    }
    set_lane_down(key, PresenceLane::Beacon, now, "beacon stale");
    auto& row = expect(key);
    apply_flags(row, flags_of(lane_marks(key)));
    row.ble_addr.reset();
    row.rssi.reset();
    recompute_link(row);
    out.push_back(UnifiedChange::updated(row));
  }

  // 4. Friend presence nobody confirmed lately: the friend's account, its
  // placeholder and its device rows go off the server lane.
  for (const auto& key : collect([&](const std::string& k, const LaneMarks& m, const PresenceEntry&) {
         const auto& s = m[idx(PresenceLane::Server)];
         if (!s.up || !s.since || age(*s.since, now) <= kFriendPresenceMs) return false;
         if (k.starts_with("acct:")) return true;
         const auto* row = get(k);
         return row != nullptr && row->friend_account_id && row->tier != UnifiedTier::Own;
       })) {
    const LaneFlags f = set_lane(key, PresenceLane::Server, false, now, "friend presence expired");
    auto* row = find(key);
    if (row == nullptr) continue;
    const UnifiedDevice before = *row;
    apply_flags(*row, f);
    if (!lane_marks(key)[idx(PresenceLane::Wire)].up) recompute_link(*row);
    if (!(*row == before)) out.push_back(UnifiedChange::updated(*row));
  }

  // 5. Keys with no evidence left, stale for 120 s.
  for (const auto& key : collect([&](const std::string&, const LaneMarks& m, const PresenceEntry& e) {
         if (e.state != PresenceState::Stale || age(e.changed_at, now) < kPruneAfterMs) return false;
         return std::all_of(m.begin(), m.end(), [](const LaneMark& l) { return !l.since && !l.up; });
       })) {
    drop_presence(key, now, "dark");
  }
  return out;
}

}  // namespace pn
