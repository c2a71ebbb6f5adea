#pragma once
// The desktop's discovery listeners: BLE sightings (with the first-sighting
// line on standard error), nearby devices on the local network, and this
// account's devices found by their adverts, which also keep the desktop's
// map of discovered peers.

#include <memory>
#include <set>
#include <string>

#include "domain/named_mutex.hpp"
#include "events/app_handle.hpp"
#include "ports/ble_discovery_listener.hpp"
#include "ports/discovery_listener.hpp"
#include "ports/nearby_discovery_listener.hpp"
#include "state/core_state.hpp"

namespace pn {
class CoreSession;
}

namespace pn::desktop {

class BleDiscoveryListener final : public pn::BleDiscoveryListener {
 public:
  explicit BleDiscoveryListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_device_found(BleDeviceSighting sighting) override;

 private:
  std::shared_ptr<AppHandle> app_;
  // Device ids sighted by this listener; it only grows.
  Mutex<std::set<std::string>> seen_{"ble seen lock"};
};

class NearbyDiscoveryListener final : public pn::NearbyDiscoveryListener {
 public:
  explicit NearbyDiscoveryListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_device_appeared(NearbyDevice device) override;
  void on_device_lost(std::string device_id) override;
  void on_discovery_stopped(PnError error) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

class DiscoveryListener final : public pn::DiscoveryListener {
 public:
  // The session is held weakly: the session holds this listener.
  DiscoveryListener(std::shared_ptr<AppHandle> app, std::weak_ptr<CoreSession> core, std::shared_ptr<PeerTable> peers)
      : app_(std::move(app)), core_(std::move(core)), peers_(std::move(peers)) {}
  // Stores the peer, then emits only on a device with an identity, for a
  // 64-digit hex id and a certificate body that decodes.
  void on_peer_appeared(AcceptedAdvert advert) override;
  void on_peer_lost(std::string device_id) override;
  void on_discovery_stopped(PnError error) override;

 private:
  std::shared_ptr<AppHandle> app_;
  std::weak_ptr<CoreSession> core_;
  std::shared_ptr<PeerTable> peers_;
};

// "a.b.c.d:port", "[v6]:port".
std::string socket_addr_text(const boost::asio::ip::address& address, std::uint16_t port);

}  // namespace pn::desktop
