#pragma once
// The device-discovery service of the core session: the unified device
// registry with its staleness reaper, the rows as the page and the roster
// verbs read them, account LAN discovery (run over its host by the account
// bridge, built after the sighting intake it feeds), the LAN address book,
// and the addresses the adverts also go to by unicast. The session's
// verbs that feed them (sightings, adverts, the friend lane) stay on the session.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/async_runtime/join_handle.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/unified_device_listener.hpp"
#include "session/discovery/discovery_sockets.hpp"
#include "session/discovery/unified_devices.hpp"
#include "session/peers/peers.hpp"

namespace pn {
class DiscoveryListener;
class IdentityManager;
}
namespace pn::unified {
class UnifiedHub;
}
namespace pn::lan_book {
class LanBookService;
}
namespace pn::lan_discovery {
class DiscoverySocket;
class LocalAddrSource;
}
namespace pn::discovery {

class DiscoveryService;
class DiscoveryHost;
class UnicastTargetSource;
class UnicastTargets;
class BeaconRows;
class BeaconRowsContext;
class AccountBridge;

// How a device stands to this one: the peers service's answer.
using Relation = peers::PeerClass;

// An address an announce named for a device (never trusted by itself).
struct NamedAddress {
  std::string device_id;
  boost::asio::ip::address ip;
  bool own_account = false;  // the announce's sibling beacon opened under this account's seed
};

// What it asks of the program; who a device is (and which devices are
// retired from this account, whose rows read as strangers) it asks of the
// peers service.
class DeviceDiscoveryContext {
 public:
  virtual ~DeviceDiscoveryContext() = default;
  // What announces named, device by device, first heard first.
  virtual std::vector<NamedAddress> named_addresses() = 0;
  // The app's last foreground or background edge; 0 before the first.
  virtual std::uint64_t lifecycle_edge() = 0;
  // The gate on the advert's multicast leg: whether this device is visible
  // nearby, and whether it sends a dark friend beacon.
  virtual bool nearby_visible() = 0;
  virtual bool dark_beacon_emitting() = 0;
};

// What the account bridge asks of the program: the LAN sighting intake,
// built over the rows and services built over this one, so the bridge is
// built after it (`DeviceDiscovery::bridge_over`).
class AccountBridgeContext {
 public:
  virtual ~AccountBridgeContext() = default;
  // A signed advert of a roster device turned into its LAN sighting (true
  // when taken), and later its loss.
  virtual bool bridge_sight(const std::string& device_id, const boost::asio::ip::tcp::endpoint& control) = 0;
  virtual void bridge_lost(const std::string& device_id) = 0;
  // The same for a device of this account that connected in from there.
  virtual bool inbound_sight(const std::string& device_id, const boost::asio::ip::tcp::endpoint& control) = 0;
};

// What account LAN discovery runs over besides the context: the runtime its
// loops run on and this device's identity (both held weakly: the service
// does not keep them up), and where this device's LAN interface is.
struct DiscoveryParts {
  std::weak_ptr<SafeRuntime> runtime;
  std::weak_ptr<IdentityManager> identity;
  // This device's interface address (the binder's, else the route's) when empty.
  std::shared_ptr<lan_discovery::LocalAddrSource> addrs;
  // What the beacon rows ask of the program, and the peers' records they
  // resolve beacons by; a test that reports no beacon leaves them empty.
  std::shared_ptr<BeaconRowsContext> beacons;
  std::shared_ptr<peers::Keys> keys;
  // Where the account bridge remembers a device that connected in.
  std::shared_ptr<peers::Addresses> addresses;
};

class DeviceDiscovery : public DiscoverySockets {
 public:
  DeviceDiscovery(std::shared_ptr<DeviceDiscoveryContext> context, std::shared_ptr<peers::Relations> relations,
                  DiscoveryParts parts, std::shared_ptr<Clock> clock,
                  std::shared_ptr<lan_book::LanBookService> book);
  ~DeviceDiscovery();
  DeviceDiscovery(const DeviceDiscovery&) = delete;
  DeviceDiscovery& operator=(const DeviceDiscovery&) = delete;

  // Loads the LAN address book (pruned to 30 days) and runs the registry's
  // reaper on `runtime` until async_stop.
  void start(SafeRuntime& runtime);
  // Ends the reaper and account LAN discovery; waits for neither.
  void async_stop();
  // Waits until a stopped reaper has ended. A plain thread only.
  void wait_stopped();

  const std::shared_ptr<unified::UnifiedHub>& hub() const { return hub_; }
  const std::shared_ptr<DiscoveryService>& lan() const { return lan_; }
  // This device's interface address, as account LAN discovery's host and the sockets read it.
  const std::shared_ptr<lan_discovery::LocalAddrSource>& local_addrs() const { return addrs_; }
  lan_book::LanBookService& lan_book() const { return *book_; }
  const std::shared_ptr<lan_book::LanBookService>& lan_book_handle() const { return book_; }
  // The rows as they stand, retired devices as strangers.
  std::vector<UnifiedDevice> list();
  // The same rows and the listener, as the roster verbs and the page reach them.
  const std::shared_ptr<UnifiedDevices>& devices() const { return devices_; }
  // What the Bluetooth LE side reports into the rows: beacons and wires.
  BeaconRows& beacons() const { return *beacons_; }
  // The account bridge over these rows, account LAN discovery and the
  // sighting intake it feeds, with account LAN discovery's host
  // (`ProgramHost`); the service keeps neither.
  std::shared_ptr<AccountBridge> bridge_over(std::shared_ptr<AccountBridgeContext> intake) const;
  // At most 8 addresses the adverts also go to by unicast: the LAN control
  // addresses of paired and this account's rows (with `dark`, friends' too),
  // the book's fresh entries of related devices, and what announces named
  // for this account's or a paired device; only those on this device's subnet.
  std::vector<boost::asio::ip::address> unicast_targets(bool dark);
  // The same as a source the advert loops ask at every tick; it holds the
  // service's targets weakly and gives none once the service is gone.
  std::shared_ptr<UnicastTargetSource> unicast_target_source(bool dark) const;
  // A discovery socket of its own on `port`, over the host's local addresses.
  Result<std::shared_ptr<lan_discovery::DiscoverySocket>> open_socket(std::uint16_t port) override;

 private:
  const std::shared_ptr<DeviceDiscoveryContext> context_;
  const std::shared_ptr<peers::Relations> relations_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<unified::UnifiedHub> hub_;
  const std::shared_ptr<DiscoveryService> lan_;
  const std::shared_ptr<UnifiedDevices> devices_;
  const std::shared_ptr<lan_book::LanBookService> book_;
  const std::shared_ptr<lan_discovery::LocalAddrSource> addrs_;
  // Over the rows, the book, the context and the addresses above.
  const std::shared_ptr<UnicastTargets> targets_;
  const std::shared_ptr<BeaconRows> beacons_;
  // What the bridge and its host are built over besides the above.
  const std::weak_ptr<SafeRuntime> runtime_;
  const std::weak_ptr<IdentityManager> identity_;
  const std::shared_ptr<peers::Addresses> addresses_;
  const std::shared_ptr<std::atomic<bool>> reaper_stop_ = std::make_shared<std::atomic<bool>>(false);
  Mutex<std::optional<JoinHandle<void>>> reaper_{"unified reaper lock"};
};

}  // namespace pn::discovery
