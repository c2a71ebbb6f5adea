#pragma once
// RosterDeviceRow: the page's form of an enrolled device, made from its
// certificate body. Members in a fixed order, camel case but for the three
// last-activity members; a row made from a certificate alone has no
// activity, no avatar, no type hint and no os.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/error.hpp"
#include "domain/crypto/primitives.hpp"
#include "services/account_link/link_state.hpp"

namespace pn::desktop {

struct RosterDeviceRow {
  std::uint8_t v = 0;
  std::string device_key;   // 64 lowercase hex
  std::string device_id;    // SHA-256 of the device key, 64 lowercase hex
  std::string account_key;  // 64 lowercase hex
  std::string name;
  std::string device_type;
  std::int64_t enrolled_at = 0;
  bool is_self = false;
  // The system the device runs on, as it published it ("linux"); none: not told.
  std::optional<std::string> os;

  // The certificate body's decoding error as a DesktopError.
  static std::expected<RosterDeviceRow, DesktopError> from_cert(crypto::ByteView body, bool is_self);
  Json to_json() const;
};

Json roster_rows_to_json(const std::vector<RosterDeviceRow>& rows);

// A rename reaches the account's other devices as the synced field
// "device.{id}.display_name", not as a new certificate in their rosters: a
// row takes that name where it was written after the certificate was made.
void adopt_synced_names(std::vector<RosterDeviceRow>& rows, const ProfileFields& profile);

}  // namespace pn::desktop
