#pragma once
// The pairing service's records of which peer a BLE conn or radio handle
// belongs to, as the Bluetooth LE wire reads and writes them.

#include <memory>
#include <optional>
#include <string>

#include "wires/ble/host.hpp"

namespace pn {
class PairingService;
}

namespace pn::nearby_pairing {

class PairingLinkBook final : public wires::ble::LinkBook {
 public:
  explicit PairingLinkBook(std::shared_ptr<PairingService> pairing) : pairing_(std::move(pairing)) {}

  std::optional<std::string> peer_for_conn(const std::string& conn_id) override;
  std::optional<std::string> peer_for_ble_handle(const std::string& handle) override;
  std::optional<std::string> ble_handle_for_peer(const std::string& peer_id) override;
  void remember_link(const std::string& peer_handle, const std::string& peer_id, const std::string& conn_id) override;
  void remember_conn_peer(const std::string& conn_id, const std::string& peer_id) override;

 private:
  const std::shared_ptr<PairingService> pairing_;
};

}  // namespace pn::nearby_pairing
