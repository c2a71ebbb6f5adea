#pragma once
// A BleStack on the medium behind pn-ble-sim, reached over its Unix socket.
// Answers and events arrive on the stack's own reader thread ("pn-ble-sim
// rx"); the sink and the callbacks must be ready for that.

#include <chrono>
#include <memory>
#include <string>

#include "ble_radio/ble_stack.hpp"
#include "domain/pn_error.hpp"

namespace pn::desktop::ble_medium {

// Joins the medium at `socket_path`, waiting at most `timeout` for the
// broker's welcome; the error says why it could not.
Result<std::unique_ptr<ble_radio::BleStack>> connect_socket_stack(const std::string& socket_path,
                                                                 ble_radio::BleStackEvents& sink,
                                                                 std::chrono::milliseconds timeout);

// One control command (words as `pn-ble-sim ctl` takes them) and the
// broker's reply text; the error when the broker refused it or was not there.
Result<std::string> send_ctl(const std::string& socket_path, const std::vector<std::string>& words,
                             std::chrono::milliseconds timeout);

}  // namespace pn::desktop::ble_medium
