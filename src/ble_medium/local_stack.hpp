#pragma once
// A BleStack on an in-process medium: each call goes straight to the medium,
// whose `advance` delivers the answers and events on the caller's thread.

#include <memory>

#include "ble_medium/medium.hpp"
#include "ble_radio/ble_stack.hpp"

namespace pn::desktop::ble_medium {

std::unique_ptr<ble_radio::BleStack> make_local_stack(Medium& medium, BleStackEvents& sink);

}  // namespace pn::desktop::ble_medium
