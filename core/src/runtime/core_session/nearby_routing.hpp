#pragma once
// The session's nearby discovery: visibility and the LAN advertiser, the
// nearby scan verbs with the forwarder that routes what the receive loop
// hears, the beacons and their resolution, the account bridge's hints and the
// pairing local id. Each takes the session; tasks hold it weakly.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/pn_error.hpp"
#include "ports/nearby_discovery_listener.hpp"
#include "session/discovery/account_bridge.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/nearby_lan/scan_forwarder.hpp"
#include "session/nearby_lan/sightings.hpp"

namespace pn {
class CoreSession;
struct UnifiedDevice;
namespace nearby {
class NearbyDiscoveryService;
class PairingAddrs;
struct DarkAnnounce;
}  // namespace nearby
}  // namespace pn

namespace pn::nearby_routing {

inline constexpr std::string_view kNoLanAddress = nearby_lan::kNoLanAddress;

using LocalNearbyIdentity = nearby_lan::LocalNearbyIdentity;
Result<LocalNearbyIdentity> local_nearby_identity(CoreSession& s);

// The nearby-discovery service over its context, which holds the session
// weakly, and the pairing records' addresses.
std::shared_ptr<nearby_lan::NearbyLanService> make_nearby_lan(std::weak_ptr<CoreSession> s, std::shared_ptr<Clock> clock,
                                                              std::shared_ptr<nearby::PairingAddrs> pairing_addrs);

// The slot's address, else this device's LAN IPv4 with port 53318.
Result<boost::asio::ip::tcp::endpoint> advertised_lan_addr(CoreSession& s);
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
// The scan's forwarder over the session's services; none once the session is gone.
std::shared_ptr<NearbyDiscoveryListener> make_forwarder(std::weak_ptr<CoreSession> s);

}  // namespace pn::nearby_routing

namespace pn::friend_lan {

// At most 32 tokens, sorted; empty without an identity.
std::vector<std::string> beacon_tokens(CoreSession& s, bool dark);
std::optional<nearby::DarkAnnounce> dark_announce(CoreSession& s, std::span<const std::uint8_t, 32> alias_salt);
SightingResolution resolve_sighting(CoreSession& s, NearbyDevice device);
// The pinned friend (account id, device id) one of the tags names under the label.
std::optional<std::pair<std::string, std::string>> match_friend_sighting(CoreSession& s,
                                                                         const std::vector<std::string>& tokens,
                                                                         std::string_view label);

}  // namespace pn::friend_lan

namespace pn::unified {
// An authenticated control wire to the device came up.
void on_control_wire_up(const std::shared_ptr<CoreSession>& s, const std::string& device_id,
                        bool sibling_authenticated);
// One BLE beacon sighting (the 8 token bytes as carried).
void resolve_unified_device(CoreSession& s, const std::array<std::uint8_t, 8>& token, const std::string& address,
                            std::int32_t rssi, bool visible_beacon);
}  // namespace pn::unified
