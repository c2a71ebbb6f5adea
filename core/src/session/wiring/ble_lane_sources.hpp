#pragma once
// The Bluetooth LE lane's side over the BLE control wire's links, the
// peers' map of links to the devices they proved and their BLE trust, and
// the control seal's lanes. The wire is held weakly: once it
// is gone no link is live.

#include <memory>

#include "session/offers/offer_ble.hpp"

namespace pn {
class IdentityManager;
class ControlService;
class SafeRuntime;
}  // namespace pn
namespace pn::peers {
class Relations;
class Addresses;
}  // namespace pn::peers
namespace pn::wires::ble {
class BleControlService;
}

namespace pn::offers {

struct BleLaneSources {
  std::weak_ptr<wires::ble::BleControlService> wire;
  std::weak_ptr<peers::Relations> relations;
  std::weak_ptr<peers::Addresses> addresses;
  std::shared_ptr<ControlService> control;
  std::shared_ptr<IdentityManager> identity;
  std::shared_ptr<SafeRuntime> runtime;
};

std::shared_ptr<BleLaneSide> ble_lane_side(BleLaneSources sources);

}  // namespace pn::offers
