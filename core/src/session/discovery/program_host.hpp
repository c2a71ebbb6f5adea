#pragma once
// Account LAN discovery's view of the program: the runtime its loops run on
// and the clock, this device's interface address, its advert identity (this
// account's keys, its certificate, its TLS fingerprint), the unicast
// targets, and what only the program answers, asked of the device-discovery
// context (the lifecycle edge, the multicast gate's probes) and of the
// account bridge's (the sighting intake its adverts feed).

#include <memory>

#include "services/discovery/service.hpp"
#include "session/discovery/device_discovery.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::discovery {

// This device's LAN IPv4: the binder's, else the route's.
class InterfaceAddrSource final : public lan_discovery::LocalAddrSource {
 public:
  std::optional<boost::asio::ip::address_v4> lan_ipv4() override;
};

class ProgramHost final : public DiscoveryHost {
 public:
  ProgramHost(std::shared_ptr<DeviceDiscoveryContext> context, std::shared_ptr<AccountBridgeContext> bridge,
              DiscoveryParts parts, std::shared_ptr<Clock> clock, std::shared_ptr<UnicastTargetSource> targets);

  // Ends the process once the runtime is gone: no loop starts after the close.
  SafeRuntime& discovery_runtime() override;
  std::shared_ptr<Clock> discovery_clock() override { return clock_; }
  std::shared_ptr<lan_discovery::LocalAddrSource> local_addrs() override { return addrs_; }
  // Nothing until this device has an account, its certificate and its TLS key.
  std::optional<AdvertIdentity> advert_identity() override;
  std::shared_ptr<UnicastTargetSource> unicast_targets() override { return targets_; }
  std::uint64_t lifecycle_edge() override { return context_->lifecycle_edge(); }
  bool nearby_visible() override { return context_->nearby_visible(); }
  bool dark_beacon_emitting() override { return context_->dark_beacon_emitting(); }
  bool bridge_sight(const std::string& device_id, const boost::asio::ip::tcp::endpoint& control) override {
    return bridge_->bridge_sight(device_id, control);
  }
  void bridge_lost(const std::string& device_id) override { bridge_->bridge_lost(device_id); }

 private:
  const std::shared_ptr<DeviceDiscoveryContext> context_;
  const std::shared_ptr<AccountBridgeContext> bridge_;
  const std::weak_ptr<SafeRuntime> runtime_;
  const std::weak_ptr<IdentityManager> identity_;
  const std::shared_ptr<lan_discovery::LocalAddrSource> addrs_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<UnicastTargetSource> targets_;
};

}  // namespace pn::discovery
