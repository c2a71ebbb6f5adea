#pragma once
// The revocations' context over what they act on: the peer-transfer table
// says whether a transfer with a revoked device runs, and the BLE control
// wire forgets its auto-reconnect and drops its link.

#include <memory>
#include <string>

#include "domain/sm/peer_transfer.hpp"
#include "session/revocation/revocation_service.hpp"

namespace pn::wires::ble {
class BleControlService;
}

namespace pn::revocation {

class WireContext final : public RevocationContext {
 public:
  WireContext(std::shared_ptr<sm::PeerTransferTable> transfers, std::shared_ptr<wires::ble::BleControlService> ble)
      : transfers_(std::move(transfers)), ble_(std::move(ble)) {}

  bool has_running_transfer(const std::string& device_id) override;
  void tear_down(const std::string& device_id) override;

 private:
  const std::shared_ptr<sm::PeerTransferTable> transfers_;
  const std::shared_ptr<wires::ble::BleControlService> ble_;
};

}  // namespace pn::revocation
