#pragma once
// A Bluetooth LE peer was sighted: every received beacon of a known device,
// first or not, called on the radio thread that received it.

#include <cstdint>
#include <string>
#include <vector>

namespace pn {

struct BleDeviceSighting {
  std::string device_id;
  std::vector<std::uint8_t> token;
  std::int32_t rssi = 0;
};

class BleDiscoveryListener {
 public:
  virtual ~BleDiscoveryListener() = default;
  virtual void on_device_found(BleDeviceSighting sighting) = 0;
};

}  // namespace pn
