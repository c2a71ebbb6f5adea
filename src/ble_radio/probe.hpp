#pragma once
// The Bluetooth LE probes new_core runs, each on a thread of its own: whether
// an LE-capable adapter exists, and whether the peripheral role can be
// served. Each answers through its callback (or never) and prints its own
// "[pellun/ble]" console lines.

#include <cstdint>
#include <functional>

namespace pn::desktop::ble_radio {

// Answers true when an LE-capable adapter exists.
void probe_ble_adapter(const std::function<void(bool)>& answer);

// Answers 2 when the peripheral role is available, 1 for central only.
void probe_ble_peripheral_role(const std::function<void(std::uint8_t)>& answer);

}  // namespace pn::desktop::ble_radio
