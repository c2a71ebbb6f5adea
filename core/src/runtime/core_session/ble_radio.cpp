#include "runtime/core_session/ble_radio.hpp"

#include "runtime/core_session/core_session.hpp"
#include "wires/ble/service.hpp"

namespace pn {

void set_ble_radio(CoreSession& session, std::shared_ptr<BleRadio> radio) {
  session.ble_control->set_radio(std::move(radio));
}

std::shared_ptr<BleRadio> registered_ble_radio(CoreSession& session) { return session.ble_control->radio(); }

std::shared_ptr<BleRadioListener> ble_radio_listener(CoreSession& session) {
  return session.ble_control->radio_listener();
}

}  // namespace pn
