#pragma once
// What the Bluetooth LE links tell the unified device list (the sightings,
// a peer's control wire coming up and going down, and a peer's row while a
// reconnect runs or after a link failed to authenticate) and read of it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pn::ble_service {

class DeviceRows {
 public:
  virtual ~DeviceRows() = default;
  // The BLE token text of the row a radio handle belongs to.
  virtual std::optional<std::string> ble_token(const std::string& handle) = 0;
  // An ordinary sighting of a beacon (its 8 token bytes as carried).
  virtual void sighting(const std::string& conn_id, const std::array<std::uint8_t, 8>& token, std::int16_t rssi,
                        bool visible_beacon) = 0;
  // An authenticated control wire to the device came up.
  virtual void wire_up(const std::string& device_id, bool sibling_authenticated) = 0;
  // The BLE control wire of this peer (or conn) went down.
  virtual void wire_down(const std::string& conn_or_peer) = 0;
  // The row is connecting (no failure), or failed with the reason.
  virtual void row_state(const std::string& device_id, std::optional<std::string_view> failure) = 0;
  // The device a LAN announce named for this BLE token (its hex text).
  virtual std::optional<std::string> announced_device(const std::string& token_hex) = 0;
};

}  // namespace pn::ble_service
