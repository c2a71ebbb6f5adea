#pragma once
// BleRadio: the platform's Bluetooth LE radio as the BLE control wire drives
// it. Every command only queues work for the radio's own thread and returns
// at once; its error says the command could not be queued (the radio's actor
// has stopped). Outcomes come back later through the wire's callbacks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn {

// Four one-byte flags: radio usable, peripheral role available, central role
// available, several links in both roles at once.
struct BleRadioCapsReport {
  std::uint8_t usable = 0;
  std::uint8_t peripheral = 0;
  std::uint8_t central = 0;
  std::uint8_t multi_role = 0;
  friend bool operator==(const BleRadioCapsReport&, const BleRadioCapsReport&) = default;
};

class BleRadio {
 public:
  virtual ~BleRadio() = default;

  virtual BleRadioCapsReport capabilities() = 0;
  // The value fed to the radio availability table when the plane starts.
  virtual std::uint8_t availability() = 0;
  virtual std::uint32_t max_central_links() = 0;
  // Conn ids of the links the radio holds; nothing when it cannot tell.
  virtual std::optional<std::vector<std::string>> live_link_ids() = 0;

  virtual Status connect(const std::string& target) = 0;
  virtual Status disconnect(const std::string& conn_id) = 0;
  virtual Status release_peripheral(const std::string& conn_id) = 0;
  virtual Status start_scan() = 0;
  virtual Status stop_scan() = 0;
  virtual Status start_advertising(std::span<const std::uint8_t> beacon) = 0;
  virtual Status stop_advertising() = 0;
  virtual Status send_frame(const std::string& conn_id, std::span<const std::uint8_t> frame) = 0;
};

}  // namespace pn
