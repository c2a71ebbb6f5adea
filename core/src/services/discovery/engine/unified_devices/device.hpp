#pragma once
// One row of the unified device list, the change notices that sources
// collect while they hold "unified devices lock", and the listener the
// notices are delivered to once that lock is released.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/crypto/primitives.hpp"

namespace pn {

enum class UnifiedTier : std::uint8_t { Own = 0, Friend = 1, Stranger = 2 };
enum class UnifiedLinkState : std::uint8_t { Connected = 0, Connecting = 1, Reachable = 2, Offline = 3, Failed = 4 };

// "own", "friend", "stranger".
std::string_view tier_text(UnifiedTier t);
// "connected", "connecting", "reachable", "offline", "failed".
std::string_view link_state_text(UnifiedLinkState s);

// Display-name source priorities: friend data < own observations < the
// account roster behind server presence.
inline constexpr std::uint8_t kNameFromFriend = 1;
inline constexpr std::uint8_t kNameObserved = 2;
inline constexpr std::uint8_t kNameFromRoster = 3;

struct UnifiedDevice {
  std::string key;
  std::optional<std::string> device_id;
  std::optional<std::string> display_name;  // trimmed, never empty
  std::uint8_t name_priority = 0;
  std::optional<std::string> device_type;
  bool on_lan = false;
  bool on_ble = false;
  bool on_server = false;
  std::optional<std::string> lan_control_addr;  // "ip:port"; kept as a dial hint while off the LAN
  std::optional<std::string> ble_addr;
  std::optional<std::string> ble_token;
  bool paired = false;
  bool same_account = false;
  std::optional<std::int32_t> rssi;
  UnifiedTier tier = UnifiedTier::Stranger;
  UnifiedLinkState link_state = UnifiedLinkState::Offline;
  std::optional<std::string> failed_reason;
  std::optional<std::string> friend_account_id;

  // A new row: nothing known, stranger, offline.
  static UnifiedDevice fresh(std::string key);

  // Takes a trimmed non-empty name when the priority is not below the
  // current one (an equal priority replaces: the latest report wins).
  void offer_display_name(const std::optional<std::string>& name, std::uint8_t priority);

  friend bool operator==(const UnifiedDevice&, const UnifiedDevice&) = default;
};

// One change notice: Appeared and Updated carry a copy of the row, Lost the key.
struct UnifiedChange {
  enum class Kind : std::uint8_t { Appeared = 0, Updated = 1, Lost = 2 };
  Kind kind;
  std::variant<UnifiedDevice, std::string> payload;

  static UnifiedChange appeared(UnifiedDevice row) { return {Kind::Appeared, std::move(row)}; }
  static UnifiedChange updated(UnifiedDevice row) { return {Kind::Updated, std::move(row)}; }
  static UnifiedChange lost(std::string key) { return {Kind::Lost, std::move(key)}; }
  const UnifiedDevice* row() const { return std::get_if<UnifiedDevice>(&payload); }
  // The row's key, or the lost key.
  const std::string& key() const;
};
using UnifiedChanges = std::vector<UnifiedChange>;

namespace unified_changes {
// Moves every notice of `more` to the end of `into`.
void append(UnifiedChanges& into, UnifiedChanges&& more);
}  // namespace unified_changes

// The desktop implements it (three UI events); the core calls it after
// releasing every registry lock, one notice after another in batch order.
class UnifiedDeviceListener {
 public:
  virtual ~UnifiedDeviceListener() = default;
  virtual void on_device_appeared(UnifiedDevice device) = 0;
  virtual void on_device_updated(UnifiedDevice device) = 0;
  virtual void on_device_lost(std::string key) = 0;

  // Each notice to its operation, in order; the payloads are moved.
  void deliver(UnifiedChanges batch);
};

namespace discovery {
// The BLE visibility tag of a device key: the first 8 bytes of
// SHA-256(key || "pellun/ble-visible/v1"), read little-endian.
std::uint64_t ble_visible_tag(const crypto::PublicKey32& key);
// The tag's alias text: its 8 bytes in digest order as 16 hex digits.
std::string ble_visible_alias(const crypto::PublicKey32& key);
}  // namespace discovery

}  // namespace pn
