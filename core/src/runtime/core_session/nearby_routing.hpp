#pragma once
// The session's nearby discovery: visibility and the LAN advertiser, the
// nearby scan verbs with the forwarder that routes what the receive loop
// hears, the beacons and their resolution, the LAN sighting intake and its
// loss path, the friend LAN mirror, the account bridge's hints and the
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

namespace pn {
class CoreSession;
struct UnifiedDevice;
namespace nearby {
class NearbyDiscoveryService;
struct DarkAnnounce;
}  // namespace nearby
}  // namespace pn

namespace pn::nearby_routing {

inline constexpr std::string_view kNoLanAddress = nearby_lan::kNoLanAddress;

using LocalNearbyIdentity = nearby_lan::LocalNearbyIdentity;
Result<LocalNearbyIdentity> local_nearby_identity(CoreSession& s);

// The nearby-discovery service over its context, which holds the session weakly.
std::shared_ptr<nearby_lan::NearbyLanService> make_nearby_lan(std::weak_ptr<CoreSession> s, std::shared_ptr<Clock> clock);

// The slot's address, else this device's LAN IPv4 with port 53318.
Result<boost::asio::ip::tcp::endpoint> advertised_lan_addr(CoreSession& s);
// Stops a running advert loop, then starts a new one.
Status start_lan_advertiser(const std::shared_ptr<CoreSession>& s);
// The advertiser when an address is known, else the LAN address watch.
void start_lan_advertising(const std::shared_ptr<CoreSession>& s, bool address_known);
void watch_for_lan_address(const std::shared_ptr<CoreSession>& s, std::string_view reason);
void stop_nearby_advertiser(CoreSession& s);
void stop_lan_watch(CoreSession& s);
inline constexpr std::string_view kNoRadioForVisibility =
    "no radio can carry visibility — connect to Wi-Fi, or turn Bluetooth on and make this device visible";

// The visibility command's core: on (for `timeout_secs`, 0 = no limit) or
// off. Visible starts the LAN advertiser, whose start result is the answer;
// off withdraws nearby presence from the device list and keeps the
// advertiser running only for a live LAN discovery.
Status set_nearby_visible(const std::shared_ptr<CoreSession>& s, bool visible, std::uint32_t timeout_secs);

// False while the friend-lane scan owns nearby discovery.
bool is_discovering(CoreSession& s);
Result<std::shared_ptr<nearby::NearbyDiscoveryService>> discovery_service(const std::shared_ptr<CoreSession>& s);
// The user's start: the page listener in place, the scan taken over from
// the friend lane, then the service started.
Status start_discovery(const std::shared_ptr<CoreSession>& s, std::shared_ptr<NearbyDiscoveryListener> page);
void stop_discovery(CoreSession& s);
// The core forwarder a service reports to.
std::shared_ptr<NearbyDiscoveryListener> make_forwarder(std::weak_ptr<CoreSession> s);

}  // namespace pn::nearby_routing

namespace pn::friend_lan {

struct Unrecognised {
  NearbyDevice device;
};
struct Recognised {
  NearbyDevice device;
  std::string account_id;
};
struct Discarded {};
using SightingResolution = std::variant<Unrecognised, Recognised, Discarded>;

// At most 32 tokens, sorted; empty without an identity.
std::vector<std::string> beacon_tokens(CoreSession& s, bool dark);
std::optional<nearby::DarkAnnounce> dark_announce(CoreSession& s, std::span<const std::uint8_t, 32> alias_salt);
SightingResolution resolve_sighting(CoreSession& s, NearbyDevice device);
void remember_dark_alias(CoreSession& s, const std::string& alias, const std::string& device_id);
bool device_belongs_to_account(CoreSession& s, const std::string& account_id, const std::string& device_id);
// The pinned friend (account id, device id) one of the tags names under the label.
std::optional<std::pair<std::string, std::string>> match_friend_sighting(CoreSession& s,
                                                                         const std::vector<std::string>& tokens,
                                                                         std::string_view label);

}  // namespace pn::friend_lan

namespace pn::sightings {

// Where a sighting came from. Only an announce is unauthenticated: for a
// device this one trusts (paired or of its account) it yields a dial
// candidate and leaves the device's row, flags and verified address alone.
enum class Origin : std::uint8_t { Announce, AccountAdvert, InboundContact, Refeed };

void on_lan_sighting(CoreSession& s, NearbyDevice device, std::optional<std::string> account_id, Origin origin);
// A roster device seen through the account advert or an inbound connection.
bool on_bridge_sighting(CoreSession& s, const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr,
                        Origin origin);
void on_lan_lost(CoreSession& s, const std::string& device_id);
// The receive loop's loss report: for a trusted device named by an announce
// only its dial candidate goes (the announce raised nothing else).
void on_announce_lost(CoreSession& s, const std::string& id);
// "ip:port" or "[ipv6]:port" (platform/net/socket_addr.hpp); nothing for any other text.
std::optional<boost::asio::ip::tcp::endpoint> parse_control_addr(const std::string& text);
// Whether an address text may stand as a row's LAN control address.
bool usable_lan_addr(const std::string& text);
using discovery::row_on_lan_at;
// The addresses announces named for a trusted device, newest first; a dial
// takes them only with the device's pin.
std::vector<boost::asio::ip::tcp::endpoint> lan_candidates(CoreSession& s, const std::string& device_id);
// A candidate whose device failed its check there.
void drop_lan_candidate(CoreSession& s, const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr);
// A known id announced from another address: for a trusted device one more
// dial candidate; nothing else changes.
void on_announce_elsewhere(CoreSession& s, const NearbyDevice& device);
// A known id heard again from `control_addr`: for a trusted device a dial
// candidate again, whether or not it changed.
void on_heard_again_at(CoreSession& s, const std::string& device_id, const std::string& control_addr);
// A paired device's announces go on while its row is off the LAN: the
// addresses they named are checked against its pin again (each at most every
// few seconds), since its data plane may have come up after its first one.
void on_paired_heard_again(CoreSession& s, const std::string& device_id);

}  // namespace pn::sightings

namespace pn::unified {
// An authenticated control wire to the device came up.
void on_control_wire_up(const std::shared_ptr<CoreSession>& s, const std::string& device_id,
                        bool sibling_authenticated);
// One BLE beacon sighting (the 8 token bytes as carried).
void resolve_unified_device(CoreSession& s, const std::array<std::uint8_t, 8>& token, const std::string& address,
                            std::int32_t rssi, bool visible_beacon);
}  // namespace pn::unified

namespace pn::unified::friend_row {
void friend_lan_advert(CoreSession& s, const std::string& account_id, const std::string& control_addr);
void friend_lan_lost(CoreSession& s, const std::string& account_id);
}  // namespace pn::unified::friend_row

namespace pn::friend_lan_mirror {
void record_sighting(CoreSession& s, const std::string& account_id, const NearbyDevice& device);
void forget_device(CoreSession& s, const std::string& device_id);
void forget_all(CoreSession& s);
bool needs_refeed(const std::vector<UnifiedDevice>& rows, const std::string& device_id, const NearbyDevice& held);
// One pass of the refeed the nearby-discovery service runs every 30 s.
void refeed_pass(CoreSession& s);
}  // namespace pn::friend_lan_mirror
