#include "ble_radio/probe.hpp"

#include <cstdio>

namespace pn::desktop::ble_radio {

// No Bluetooth LE stack is built into the Linux program: there is no adapter
// to use and no role to serve.
void probe_ble_adapter(const std::function<void(bool)>& answer) {
  std::fputs("[pellun/ble] no Bluetooth adapter (no Bluetooth LE stack is built into this program)\n", stderr);
  answer(false);
}

void probe_ble_peripheral_role(const std::function<void(std::uint8_t)>& answer) {
  std::fputs(
      "[pellun/ble] ERROR this machine has no usable BLE peripheral role (no Bluetooth LE stack is built into this "
      "program) — staying CENTRAL-ONLY: it can dial peers but no peer can discover or dial it. LAN/server control "
      "is unaffected\n",
      stderr);
  answer(1);
}

}  // namespace pn::desktop::ble_radio
