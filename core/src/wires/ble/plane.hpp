#pragma once
// The BLE plane: the router around the registered radio and its table of
// connections. Registering a radio builds an empty plane behind "ble lock";
// nothing is started until the control plane starts.

#include <memory>
#include <vector>

#include "domain/named_mutex.hpp"
#include "ports/ble_radio.hpp"
#include "runtime/core_session/neighbours.hpp"

namespace pn {

class CoreSession;

class BlePlane final : public BleRouter {
 public:
  explicit BlePlane(std::shared_ptr<BleRadio> radio) : radio_(std::move(radio)) {}

  const std::shared_ptr<BleRadio>& radio() const { return radio_; }
  std::vector<Conn> conns() override { return *conns_.lock(); }

 private:
  std::shared_ptr<BleRadio> radio_;
  Mutex<std::vector<Conn>> conns_{"ble conns lock"};
};

// Installs an empty plane around the radio, replacing an earlier one.
void set_ble_radio(CoreSession& session, std::shared_ptr<BleRadio> radio);

// The registered radio, if any.
std::shared_ptr<BleRadio> registered_ble_radio(CoreSession& session);

}  // namespace pn
