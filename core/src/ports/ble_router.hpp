#pragma once
// BleRouter: what the core session reads of the BLE control wire's router,
// its table of live connections.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pn {

class BleRouter {
 public:
  virtual ~BleRouter() = default;
  struct Conn {
    std::string conn_id;
    std::uint16_t negotiated_mtu = 0;
    std::optional<std::vector<std::uint8_t>> peer_seal_half;
  };
  // Copies under the router's "ble conns lock".
  virtual std::vector<Conn> conns() = 0;
};

}  // namespace pn
