#pragma once
// The platform radio behind the core's BleRadio port. Commands queue for the
// radio's actor, a task on the shell's runtime; radio state 0 (switched off
// by PN_BLE_DISABLE_ADAPTER) makes the actor inert: it takes every command
// and does nothing with it.

#include <cstdint>
#include <memory>

#include <functional>
#include <string>

#include "ble_radio/ble_stack.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "ports/ble_radio.hpp"
#include "ports/ble_radio_listener.hpp"

namespace pn {
class CoreSession;
}

namespace pn::desktop::ble_radio {

// 0 switched off, 1 central role only, 2 peripheral role available.
enum class RadioState : std::uint8_t { Off = 0, CentralOnly = 1, Peripheral = 2 };

// Builds the radio around a new command queue and starts its actor as a
// detached task on `runtime`. The weak handle never keeps the session alive.
std::shared_ptr<BleRadio> make_ble_radio(RadioState state, std::weak_ptr<CoreSession> session, SafeRuntime& runtime);

// The radio on a BleStack: its actor runs on a strand of `runtime`, the
// stack is built by `make_stack` around the actor's event sink, reports go
// to `listener` (held by the handle, weakly by the actor) and "[pellun/ble]" lines to `console`.
// Nothing when `make_stack` gives no stack.
using StackFactory = std::function<std::unique_ptr<BleStack>(BleStackEvents&)>;
std::shared_ptr<BleRadio> make_stack_ble_radio(RadioState state, std::shared_ptr<BleRadioListener> listener,
                                               SafeRuntime& runtime, const StackFactory& make_stack,
                                               std::function<void(const std::string&)> console);

// The radio on the simulated medium at `socket`, reporting to `listener`
// (the core's BLE control wire); nothing (with its "[pellun/ble]" line) when
// the medium cannot be joined.
std::shared_ptr<BleRadio> make_medium_ble_radio(RadioState state, const std::string& socket,
                                                std::shared_ptr<BleRadioListener> listener, SafeRuntime& runtime,
                                                std::function<void(const std::string&)> console);

}  // namespace pn::desktop::ble_radio
