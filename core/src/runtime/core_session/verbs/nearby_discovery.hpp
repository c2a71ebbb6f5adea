#pragma once
// The nearby discovery verbs that span the session's services, as the
// visibility and scan commands and the tools call them: this device's nearby
// identity, the visibility switch and the user's scan.

#include <cstdint>
#include <memory>
#include <string_view>

#include "domain/pn_error.hpp"
#include "ports/nearby_discovery_listener.hpp"
#include "session/nearby_lan/nearby_lan_verbs.hpp"

namespace pn {
class CoreSession;
}

namespace pn::nearby_routing {

using LocalNearbyIdentity = nearby_lan::LocalNearbyIdentity;
Result<LocalNearbyIdentity> local_nearby_identity(CoreSession& s);

inline constexpr std::string_view kNoRadioForVisibility =
    "no radio can carry visibility — connect to Wi-Fi, or turn Bluetooth on and make this device visible";

// The visibility command's core: on (for `timeout_secs`, 0 = no limit) or
// off. Visible starts the LAN advertiser, whose start result is the answer;
// off withdraws nearby presence from the device list and keeps the
// advertiser running only for a live LAN discovery.
Status set_nearby_visible(const std::shared_ptr<CoreSession>& s, bool visible, std::uint32_t timeout_secs);

// The user's start: the page listener in place, the scan taken over from
// the friend lane, then the service started.
Status start_discovery(const std::shared_ptr<CoreSession>& s, std::shared_ptr<NearbyDiscoveryListener> page);
void stop_discovery(CoreSession& s);

}  // namespace pn::nearby_routing
