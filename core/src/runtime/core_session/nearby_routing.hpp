#pragma once
// The session's nearby discovery: the nearby-discovery service's context,
// the scan's forwarder that routes what the receive loop hears, the beacons
// and their resolution, and the BLE side's forwarders to device discovery
// (the visibility and scan verbs the commands call are
// verbs/nearby_discovery.hpp). Each takes the session; tasks hold it weakly.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"
#include "ports/nearby_discovery_listener.hpp"
#include "runtime/core_session/verbs/nearby_discovery.hpp"

namespace pn {
class Clock;
class CoreSession;
namespace nearby {
class PairingAddrs;
struct DarkAnnounce;
}  // namespace nearby
namespace nearby_lan {
class NearbyLanService;
}
namespace friend_lan {
struct Unrecognised;
struct Recognised;
struct Discarded;
}  // namespace friend_lan
}  // namespace pn

namespace pn::nearby_routing {

// The nearby-discovery service over its context, which holds the session
// weakly, and the pairing records' addresses.
std::shared_ptr<nearby_lan::NearbyLanService> make_nearby_lan(std::weak_ptr<CoreSession> s, std::shared_ptr<Clock> clock,
                                                              std::shared_ptr<nearby::PairingAddrs> pairing_addrs);

// The slot's address, else this device's LAN IPv4 with port 53318.
Result<boost::asio::ip::tcp::endpoint> advertised_lan_addr(CoreSession& s);

// The scan's forwarder over the session's services; none once the session is gone.
std::shared_ptr<NearbyDiscoveryListener> make_forwarder(std::weak_ptr<CoreSession> s);

}  // namespace pn::nearby_routing

namespace pn::friend_lan {

// At most 32 tokens, sorted; empty without an identity.
std::vector<std::string> beacon_tokens(CoreSession& s, bool dark);
std::optional<nearby::DarkAnnounce> dark_announce(CoreSession& s, std::span<const std::uint8_t, 32> alias_salt);
// A `SightingResolution` (session/nearby_lan/scan_forwarder.hpp), spelt out
// so that this header names the alternatives without their definitions.
std::variant<Unrecognised, Recognised, Discarded> resolve_sighting(CoreSession& s, NearbyDevice device);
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
