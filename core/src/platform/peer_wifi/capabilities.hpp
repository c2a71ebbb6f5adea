#pragma once
// This device's peer Wi-Fi capability record as it travels in
// "peer-wifi-caps": the registered adapter's status flags and lane report,
// and, for the advertised record, a fresh AWDL adoption token.

#include <optional>

#include "domain/crypto/primitives.hpp"
#include "domain/diag/renderings.hpp"
#include "domain/wire/control/path_messages.hpp"

namespace pn::platform::peer_wifi {

// The record of a device without an adapter: six flags false, nothing else.
control::PeerWifiCapsAdv empty_capabilities();
// The lane record a disabled lane carries; none for a ready or unavailable one.
std::optional<control::PeerWifiLaneAdv> lane_adv_from_state(const LaneState& lane);
// Without a registered adapter the empty record; else its status and lanes, no token.
control::PeerWifiCapsAdv local_capabilities();
// local_capabilities, with a fresh adoption token when awdl is set (none,
// with a warning, when the random source fails).
control::PeerWifiCapsAdv advertised_capabilities(crypto::RandomSource& random = crypto::os_random());

}  // namespace pn::platform::peer_wifi
