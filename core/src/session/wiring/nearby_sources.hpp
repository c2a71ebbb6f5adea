#pragma once
// Device discovery's contexts over the services that answer them: nearby
// discovery (what announces named, visibility, the unresolved-beacon log,
// the wire pin keeper), the tokens this device announces, the roster,
// friends' listed keys, the BLE control wire's conn table (built before
// both, the wire over it) and the session's tracked tasks; and the account
// bridge's, the LAN sighting intake (built after device discovery, before
// the bridge). Each is held weakly: once one is gone its question has no
// answer.

#include <memory>

#include "platform/clock/clock.hpp"
#include "session/discovery/beacon_rows.hpp"
#include "session/discovery/device_discovery.hpp"
#include "session/peers/peers.hpp"

namespace pn::nearby_lan {
class NearbyLanService;
}
namespace pn::friend_lan {
class BeaconTokens;
}
namespace pn::sightings {
class LanSightings;
}
namespace pn::roster_service {
class RosterSnapshot;
}
namespace pn::friends {
struct FriendBooks;
}
namespace pn::wires::ble {
class BleConnTable;
}
namespace pn::session {
class TrackedTasks;
}
namespace pn::lan_book {
class LanBookService;
}

namespace pn::discovery {

struct NearbySourcesParts {
  std::weak_ptr<nearby_lan::NearbyLanService> nearby;
  std::weak_ptr<friend_lan::BeaconTokens> beacons;
};

class NearbySources final : public DeviceDiscoveryContext {
 public:
  explicit NearbySources(NearbySourcesParts parts) : p_(std::move(parts)) {}
  std::vector<NamedAddress> named_addresses() override;
  std::uint64_t lifecycle_edge() override;
  bool nearby_visible() override;
  bool dark_beacon_emitting() override;

 private:
  const NearbySourcesParts p_;
};

// The account bridge's context: an advert's or an inbound contact's
// sighting, and its loss, handed to the LAN sighting intake.
class BridgeSightings final : public AccountBridgeContext {
 public:
  explicit BridgeSightings(std::weak_ptr<sightings::LanSightings> sightings) : sightings_(std::move(sightings)) {}
  bool bridge_sight(const std::string& device_id, const boost::asio::ip::tcp::endpoint& control) override;
  void bridge_lost(const std::string& device_id) override;
  bool inbound_sight(const std::string& device_id, const boost::asio::ip::tcp::endpoint& control) override;

 private:
  const std::weak_ptr<sightings::LanSightings> sightings_;
};

struct BeaconSourcesParts {
  std::weak_ptr<roster_service::RosterSnapshot> roster;
  std::weak_ptr<friends::FriendBooks> friends;
  std::weak_ptr<nearby_lan::NearbyLanService> nearby;
  std::weak_ptr<wires::ble::BleConnTable> ble;
  std::weak_ptr<session::TrackedTasks> tasks;
};

class BeaconSources final : public BeaconRowsContext {
 public:
  explicit BeaconSources(BeaconSourcesParts parts) : p_(std::move(parts)) {}
  Result<std::vector<SignedCertBody>> roster_certs() override;
  std::vector<std::pair<std::string, std::optional<std::array<std::uint8_t, 32>>>> friend_device_keys() override;
  std::optional<std::uint32_t> note_unresolved_beacon(const std::string& token) override;
  bool claim_wire_pin_keeper() override;
  bool has_live_link(const std::string& device_id) override;
  void spawn(boost::asio::awaitable<void> task) override;

 private:
  const BeaconSourcesParts p_;
};

struct DeviceDiscoveryDeps {
  NearbySourcesParts nearby;
  BeaconSourcesParts beacons;
  peers::PeerViews peers;
  // Its loops run on the runtime; both it and the identity are held weakly.
  std::weak_ptr<SafeRuntime> runtime;
  std::weak_ptr<IdentityManager> identity;
  std::shared_ptr<Clock> clock;
  // The LAN address book, built before the peers service that reads it; loaded at the start.
  std::shared_ptr<lan_book::LanBookService> book;
};

// The device-discovery service over these two contexts.
std::shared_ptr<DeviceDiscovery> make_device_discovery(DeviceDiscoveryDeps deps);

}  // namespace pn::discovery
