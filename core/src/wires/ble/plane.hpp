#pragma once
// The BLE plane: the router around the registered radio and its table of
// connections. Registering a radio builds an empty plane; nothing is started
// until the control plane starts. It knows no session: the session holds it
// as its BleRouter (runtime/core_session/ble_radio.hpp).

#include <memory>
#include <vector>

#include "domain/named_mutex.hpp"
#include "ports/ble_radio.hpp"
#include "ports/ble_router.hpp"

namespace pn {

class BlePlane final : public BleRouter {
 public:
  explicit BlePlane(std::shared_ptr<BleRadio> radio) : radio_(std::move(radio)) {}

  const std::shared_ptr<BleRadio>& radio() const { return radio_; }
  std::vector<Conn> conns() override { return *conns_.lock(); }

 private:
  std::shared_ptr<BleRadio> radio_;
  Mutex<std::vector<Conn>> conns_{"ble conns lock"};
};

}  // namespace pn
