#pragma once
// The platform radio behind the core's BleRadio port. Commands queue for the
// radio's actor, a task on the shell's runtime; radio state 0 (switched off
// by PN_BLE_DISABLE_ADAPTER) makes the actor inert: it takes every command
// and does nothing with it.

#include <cstdint>
#include <memory>

#include "platform/async_runtime/safe_runtime.hpp"
#include "ports/ble_radio.hpp"

namespace pn {
class CoreSession;
}

namespace pn::desktop::ble_radio {

// 0 switched off, 1 central role only, 2 peripheral role available.
enum class RadioState : std::uint8_t { Off = 0, CentralOnly = 1, Peripheral = 2 };

// Builds the radio around a new command queue and starts its actor as a
// detached task on `runtime`. The weak handle never keeps the session alive.
std::shared_ptr<BleRadio> make_ble_radio(RadioState state, std::weak_ptr<CoreSession> session, SafeRuntime& runtime);

}  // namespace pn::desktop::ble_radio
