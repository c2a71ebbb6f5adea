#pragma once
// Turning the Wi-Fi radio on, through the kernel's rfkill switches: the
// radios are read from sysfs, a soft-blocked one is unblocked through
// /dev/rfkill. Failures are the texts the page shows as they are.

#include <filesystem>
#include <functional>
#include <string>

#include "domain/pn_error.hpp"

namespace pn::platform::peer_wifi {

struct RadioSystem {
  std::filesystem::path sysfs = "/sys";
  // Lifts the soft block of the rfkill switch with this index; the
  // operating system's reason when it cannot.
  std::function<std::expected<void, std::string>(std::uint32_t index)> unblock;
};

// /sys and /dev/rfkill.
RadioSystem system_radios();

// Stops at the first Wi-Fi radio that is on or that could be switched on,
// then refreshes the peer Wi-Fi lanes. The error's message is one of "the
// radios could not be enumerated: {}", "the Wi-Fi radio would not switch
// on: {}" or "this PC has no Wi-Fi radio".
Status enable_wifi_radio(const RadioSystem& radios);

}  // namespace pn::platform::peer_wifi
