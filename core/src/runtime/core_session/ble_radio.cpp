#include "runtime/core_session/ble_radio.hpp"

#include "runtime/core_session/core_session.hpp"
#include "wires/ble/plane.hpp"

namespace pn {

void set_ble_radio(CoreSession& session, std::shared_ptr<BleRadio> radio) {
  auto plane = std::make_shared<BlePlane>(std::move(radio));
  std::shared_ptr<BleRouter> old;
  {
    auto slot = session.ble.inbound.lock();
    old = std::exchange(*slot, std::move(plane));
  }
  // The earlier plane is released outside "ble lock".
}

std::shared_ptr<BleRadio> registered_ble_radio(CoreSession& session) {
  std::shared_ptr<BleRouter> router = *session.ble.inbound.lock();
  auto* plane = dynamic_cast<BlePlane*>(router.get());
  return plane ? plane->radio() : nullptr;
}

}  // namespace pn
