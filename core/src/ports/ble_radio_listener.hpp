#pragma once
// BleRadioListener: what the platform's BLE radio reports to the core. Each
// call is made from the radio's own thread with no lock of the radio held;
// a conn id names a link or an advertiser in both roles.

#include <cstdint>
#include <span>
#include <string>

#include "ports/ble_radio.hpp"

namespace pn {

class BleRadioListener {
 public:
  virtual ~BleRadioListener() = default;

  // A central link is ready, or a central wrote to this peripheral first.
  virtual void on_connected(const std::string& conn_id, bool is_central, std::uint32_t att_mtu) = 0;
  virtual void on_frame(const std::string& conn_id, std::span<const std::uint8_t> frame) = 0;
  // A link the core did not ask to drop has ended.
  virtual void on_link_lost(const std::string& conn_id) = 0;
  // A dial the core asked for ended without a link.
  virtual void on_dial_failed(const std::string& conn_id) = 0;
  // A frame send_frame took was not sent.
  virtual void on_frame_discarded(const std::string& conn_id) = 0;
  virtual void on_sighting(const std::string& conn_id, std::span<const std::uint8_t> beacon, std::int16_t rssi) = 0;
  virtual void on_scan_state(bool running) = 0;
  // 0 powered on, 1 off or no usable radio.
  virtual void on_radio_phase(std::uint8_t phase) = 0;
  virtual void on_radio_caps(BleRadioCapsReport caps) = 0;
  virtual void on_advertising_outcome(bool advertising) = 0;
  // The radio came back on: the core's advertiser starts afresh.
  virtual void on_advertiser_reset() = 0;
};

}  // namespace pn
