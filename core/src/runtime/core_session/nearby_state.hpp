#pragma once
// What the core session holds for nearby discovery: visibility and the
// advertiser's slots, the nearby discovery service with the page's
// listener, the friend-lane scan flag, the dark aliases, the friend LAN
// sightings, the LAN candidates announces named, the pairing local id and
// the pairing service's hooks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/async_runtime/notify.hpp"
#include "ports/nearby_discovery_listener.hpp"
#include "services/pairing/pairing_service.hpp"

namespace pn::lan_discovery {
class DiscoveryTransport;
}
namespace pn::nearby {
class NearbyVisibility;
class NearbyDiscoveryService;
class PairingFlowHooks;
}  // namespace pn::nearby

namespace pn {

inline constexpr std::size_t kDarkAliasCap = 256;
inline constexpr std::size_t kFriendLanSightingCap = 128;
inline constexpr std::size_t kLanCandidateCap = 64;

struct FriendLanSighting {
  std::string account_id;
  NearbyDevice sighting;
  bool row_made = false;
};

// An address an announce claimed for a trusted device: never trusted by
// itself, only tried by a dial that checks the device's pin.
struct LanCandidate {
  boost::asio::ip::tcp::endpoint addr;
  std::int64_t seen_ms = 0;  // monotonic
  // The announce's sibling beacon opened under this account's seed.
  bool own_account = false;
};
// Anyone may announce a device's id: every address one was heard from is
// kept (first heard first), so a forger heard first cannot hide the device.
inline constexpr std::size_t kLanCandidatesPerDevice = 4;
using LanCandidates = std::vector<LanCandidate>;

// A rotating BLE token nothing resolved: when it was last logged, and how
// many sightings were not logged since.
struct UnresolvedBeacon {
  std::int64_t last_logged_ms = 0;  // wall clock
  std::uint32_t suppressed = 0;
};
inline constexpr std::size_t kUnresolvedBeaconCap = 256;

using NearbySocketOpener = std::function<Result<std::shared_ptr<lan_discovery::DiscoveryTransport>>()>;

struct NearbyDiscoveryState {
  using Flag = std::shared_ptr<std::atomic<bool>>;
  explicit NearbyDiscoveryState(std::shared_ptr<nearby::NearbyVisibility> v) : visibility(std::move(v)) {}

  const std::shared_ptr<nearby::NearbyVisibility> visibility;
  Mutex<Flag> advert_stop{"advert shutdown lock"};
  Mutex<std::optional<boost::asio::ip::tcp::endpoint>> advertised_addr{"advertised addr lock"};
  std::atomic<bool> awaiting_lan_addr{false};
  Mutex<Flag> lan_watch_stop{"lan watch shutdown lock"};
  Mutex<Flag> friend_refeed_stop{"friend refeed shutdown lock"};
  Mutex<std::shared_ptr<nearby::NearbyDiscoveryService>> service{"nearby discovery lock"};
  Mutex<std::shared_ptr<NearbyDiscoveryListener>> page_listener{"nearby discovery listener lock"};
  std::atomic<bool> friend_scan_owns_nearby{false};
  Mutex<BoundedMap<std::string>> dark_aliases{"dark aliases lock", kDarkAliasCap};
  Mutex<BoundedMap<FriendLanSighting>> friend_sightings{"friend lan sightings lock", kFriendLanSightingCap};
  Mutex<BoundedMap<LanCandidates>> lan_candidates{"lan candidates lock", kLanCandidateCap};
  Mutex<std::shared_ptr<nearby::PairingFlowHooks>> pairing_hooks{"pairing flow hooks lock"};
  // Opens the discovery port for the advertiser and the receive loop; tests
  // put a fake in its place.
  Mutex<NearbySocketOpener> socket_opener{"nearby socket opener lock"};
  Mutex<BoundedMap<UnresolvedBeacon>> unresolved_beacons{"unresolved beacon log lock", kUnresolvedBeaconCap};
  // Set by the first control wire that comes up: the wire pin keeper runs.
  std::atomic<bool> wire_pin_keeper_started{false};
  const std::shared_ptr<async_runtime::Notify> device_seen = std::make_shared<async_runtime::Notify>();
};

}  // namespace pn
