#pragma once
// The unified device list as the desktop hears of it: a row appeared, a row
// changed (the whole row after the change), a row was removed (its key).
// The session delivers each change after releasing "unified devices lock",
// in the order of the batch.

#include <cstdint>
#include <optional>
#include <string>

namespace pn {

enum class UnifiedTier : std::uint8_t { Own, Friend, Stranger };
enum class UnifiedLinkState : std::uint8_t { Connected, Connecting, Reachable, Offline, Failed };

// One row of the unified device list. A new row has every optional member
// absent, the flags false, tier stranger, name priority 0, link offline.
struct UnifiedDevice {
  std::string key;  // device id, "ble:" token, "friend:" or "acct:" account id
  std::optional<std::string> device_id;
  std::optional<std::string> display_name;
  std::uint8_t name_priority = 0;  // of the source that set the name
  std::optional<std::string> device_type;
  bool on_lan = false;
  bool on_ble = false;
  bool on_server = false;
  std::optional<std::string> lan_control_addr;
  // Wall-clock ms when the device last proved itself at `lan_control_addr`
  // (a verified contact there, or its pinned certificate); none: never.
  std::optional<std::int64_t> lan_proven_ms;
  std::optional<std::string> ble_addr;
  std::optional<std::string> ble_token;
  bool paired = false;
  bool same_account = false;
  std::optional<std::int32_t> rssi;
  UnifiedTier tier = UnifiedTier::Stranger;
  UnifiedLinkState link_state = UnifiedLinkState::Offline;
  std::optional<std::string> failed_reason;
  std::optional<std::string> friend_account_id;

  friend bool operator==(const UnifiedDevice&, const UnifiedDevice&) = default;
};

class UnifiedDeviceListener {
 public:
  virtual ~UnifiedDeviceListener() = default;
  virtual void on_device_appeared(UnifiedDevice device) = 0;
  virtual void on_device_updated(UnifiedDevice device) = 0;
  virtual void on_device_lost(std::string key) = 0;
};

}  // namespace pn
