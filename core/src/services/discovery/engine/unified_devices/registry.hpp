#pragma once
// The unified device registry: one row per device under a text key, the
// side maps that lead a device's other names to its row, and per key the
// four presence lanes (LAN, beacon, server, wire) with their ages. Every
// operation runs with "unified devices lock" held by the caller, takes the
// current monotonic time and returns the change notices it made; nothing
// here locks, emits or fails.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "services/discovery/engine/unified_devices/device.hpp"

namespace pn {

enum class PresenceLane : std::uint8_t { Lan = 0, Beacon = 1, Server = 2, Wire = 3 };
enum class PresenceState : std::uint8_t { Seen = 0, Stale = 1 };

struct LaneMark {
  std::optional<std::int64_t> since;  // last came up or was confirmed
  bool up = false;
  friend bool operator==(const LaneMark&, const LaneMark&) = default;
};
using LaneMarks = std::array<LaneMark, 4>;

struct PresenceEntry {
  LaneMarks marks{};
  std::int64_t changed_at = 0;
  PresenceState state = PresenceState::Stale;
};

struct LaneFlags {
  bool on_lan = false;
  bool on_ble = false;
  bool on_server = false;
  bool any() const { return on_lan || on_ble || on_server; }
};

struct PresenceTransition {
  std::string key;
  std::optional<PresenceState> from;
  std::optional<PresenceState> to;
  std::int64_t held_ms = 0;
  std::string cause;
};

// New rows from presence reports stop at this many rows.
inline constexpr std::size_t kUnifiedRowCap = 100;
inline constexpr std::int64_t kBeaconFreshMs = 30'000;
inline constexpr std::int64_t kPinAndHintMs = 120'000;
inline constexpr std::int64_t kPruneAfterMs = 120'000;
// A friend the server called present, unconfirmed for this long (four or so
// heartbeats), is not: a program that ended sends no goodbye.
inline constexpr std::int64_t kFriendPresenceMs = 90'000;

class UnifiedRegistry {
 public:
  using AliasTable = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;  // BLE addr -> first, last seen

  std::unordered_map<std::string, UnifiedDevice> rows;
  std::unordered_map<std::string, std::string> ble_aliases;     // alias -> key
  std::unordered_map<std::string, AliasTable> alias_tables;     // alias -> addresses seen under it
  std::unordered_map<std::string, std::string> device_aliases;  // device id -> key
  std::unordered_map<std::string, PresenceEntry> lanes;
  std::unordered_map<std::string, std::string> friend_devices;  // device id -> friend account id
  // Friend accounts whose last presence report named their online devices.
  std::set<std::string> friend_list_accounts;

  // ---- rows -----------------------------------------------------------------
  const UnifiedDevice* get(const std::string& key) const;
  UnifiedDevice* find(const std::string& key);
  // The row that must exist at this point of an operation.
  UnifiedDevice& expect(const std::string& key, const char* what = "entry present");
  bool contains(const std::string& key) const { return rows.contains(key); }
  bool may_create_row() const { return rows.size() < kUnifiedRowCap; }
  std::optional<UnifiedDevice> take_row(const std::string& key);
  // The row with its aliases, alias tables and lanes; one Lost, or nothing
  // (the key's lanes stay) when there is no row.
  UnifiedChanges remove_entry(const std::string& key, std::int64_t now);

  // ---- lanes ----------------------------------------------------------------
  LaneMarks lane_marks(const std::string& key) const;
  // Up: up and since = now; down: not up, since kept. Returns the row flags
  // the key's lanes give afterwards.
  LaneFlags set_lane(const std::string& key, PresenceLane lane, bool up, std::int64_t now, std::string_view reason);
  // The lane forgotten: no since, not up.
  void set_lane_down(const std::string& key, PresenceLane lane, std::int64_t now, std::string_view reason);
  // since = now, up unchanged.
  void touch_lane(const std::string& key, PresenceLane lane, std::int64_t now, std::string_view reason);
  std::optional<PresenceTransition> record_presence(const std::string& key, PresenceState state, std::int64_t now,
                                                    std::string_view reason, const LaneMarks* marks = nullptr);
  void drop_presence(const std::string& key, std::int64_t now, std::string_view cause);
  static LaneFlags flags_of(const LaneMarks& marks);
  static void apply_flags(UnifiedDevice& row, LaneFlags f);

  // ---- expiry ---------------------------------------------------------------
  UnifiedChanges on_wire_down(const std::string& key, std::int64_t now);
  UnifiedChanges sweep(std::int64_t now);

  // ---- friend rows ----------------------------------------------------------
  UnifiedChanges set_friend_devices(const std::string& account_id, const std::vector<std::string>& device_ids,
                                    std::int64_t now);
  UnifiedChanges drop_friend_device(const std::string& key, std::int64_t now);
  std::vector<std::string> friend_rows(const std::string& account_id, const std::vector<std::string>& device_ids) const;
  std::vector<std::string> device_keys(const std::vector<std::string>& device_ids) const;
  UnifiedChanges apply_friend_presence(const std::string& key, const std::string& account_id,
                                       const std::optional<std::string>& name, bool online,
                                       const std::optional<std::vector<std::string>>& device_ids, std::int64_t now);
  UnifiedChanges clear_friend_channel(const std::string& key, PresenceLane lane, std::int64_t now);
  // This device stopped being visible: the beacon and LAN lanes of every row
  // that is neither of this account nor a friend's are cleared; a row left
  // with no lane and no pairing goes.
  UnifiedChanges withdraw_nearby_presence(std::int64_t now, std::string_view reason);

  // ---- merge after pairing ---------------------------------------------------
  // (survivor key or none, notices)
  std::pair<std::optional<std::string>, UnifiedChanges> merge_survivor(const std::string& tag_alias,
                                                                       const std::string& device_id, std::int64_t now);
  UnifiedChanges merge_rows(const std::string& survivor, const std::string& absorbed, std::int64_t now);
  UnifiedChanges merge_friend_row(const std::string& key, const std::string& device_id, std::int64_t now);
  void apply_friend_tier(UnifiedDevice& row) const;
};

// The peer_presence transition line (target "pn::sm").
void log_presence_transition(const PresenceTransition& t);

}  // namespace pn
