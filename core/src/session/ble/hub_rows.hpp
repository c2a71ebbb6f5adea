#pragma once
// The unified device list as the Bluetooth LE links see it: the row a radio
// handle belongs to, the rows the links mark going down, connecting or
// failed, and the device a LAN announce named for a BLE token; a sighting
// and a wire coming up are resolved by the program (`BleContext`).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/clock.hpp"
#include "session/ble/context.hpp"
#include "session/ble/device_rows.hpp"

namespace pn::unified {
class UnifiedHub;
}

namespace pn::ble_service {

class HubRows final : public DeviceRows {
 public:
  // The hub is held weakly: the wire holding the rows may outlive the
  // program, and then tells the list nothing.
  HubRows(std::weak_ptr<unified::UnifiedHub> hub, std::shared_ptr<BleContext> context, std::shared_ptr<Clock> clock)
      : hub_(std::move(hub)), context_(std::move(context)), clock_(std::move(clock)) {}

  std::optional<std::string> ble_token(const std::string& handle) override;
  void sighting(const std::string& conn_id, const std::array<std::uint8_t, 8>& token, std::int16_t rssi,
                bool visible_beacon) override;
  void wire_up(const std::string& device_id, bool sibling_authenticated) override;
  void wire_down(const std::string& conn_or_peer) override;
  void row_state(const std::string& device_id, std::optional<std::string_view> failure) override;
  std::optional<std::string> announced_device(const std::string& token_hex) override;

 private:
  const std::weak_ptr<unified::UnifiedHub> hub_;
  const std::shared_ptr<BleContext> context_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace pn::ble_service
