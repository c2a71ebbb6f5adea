#pragma once
// Operations on the unified device rows (the row and its listener are the
// port's), and the change notices that sources collect while they hold
// "unified devices lock".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "ports/unified_device_listener.hpp"

namespace pn {

// "own", "friend", "stranger".
std::string_view tier_text(UnifiedTier t);
// "connected", "connecting", "reachable", "offline", "failed".
std::string_view link_state_text(UnifiedLinkState s);

// Display-name source priorities: friend data < own observations < the
// account roster behind server presence.
inline constexpr std::uint8_t kNameFromFriend = 1;
inline constexpr std::uint8_t kNameObserved = 2;
inline constexpr std::uint8_t kNameFromRoster = 3;

// A new row: nothing known, stranger, offline.
UnifiedDevice new_unified_device(std::string key);

// Takes a trimmed non-empty name when the priority is not below the row's
// current one (an equal priority replaces: the latest report wins).
void offer_display_name(UnifiedDevice& row, const std::optional<std::string>& name, std::uint8_t priority);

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

// Each notice to the listener's operation, in batch order; payloads are
// moved. Called after every registry lock is released.
void deliver(UnifiedDeviceListener& listener, UnifiedChanges batch);

namespace discovery {
// The BLE visibility tag of a device key: the first 8 bytes of
// SHA-256(key || "pellun/ble-visible/v1"), read little-endian.
std::uint64_t ble_visible_tag(const crypto::PublicKey32& key);
// The tag's alias text: its 8 bytes in digest order as 16 hex digits.
std::string ble_visible_alias(const crypto::PublicKey32& key);
}  // namespace discovery

}  // namespace pn
