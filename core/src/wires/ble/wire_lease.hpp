#pragma once
// A send's hold on the lines of a kept BLE link. While a lease lives the
// conn's post-pairing listener is stopped and the send reads the lines; when
// the last holder drops it, the listener is armed again.

#include <memory>
#include <string>

namespace pn::wires::ble {

class BleControlService;

class BleWireLease {
 public:
  BleWireLease(std::string conn, std::weak_ptr<BleControlService> service)
      : conn_(std::move(conn)), service_(std::move(service)) {}
  ~BleWireLease();
  BleWireLease(const BleWireLease&) = delete;
  BleWireLease& operator=(const BleWireLease&) = delete;
  const std::string& conn() const { return conn_; }

 private:
  const std::string conn_;
  const std::weak_ptr<BleControlService> service_;
};

}  // namespace pn::wires::ble
