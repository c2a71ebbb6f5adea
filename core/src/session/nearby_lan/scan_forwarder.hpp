#pragma once
// The nearby scan's reports, routed by what the beacons say of the device:
// a sighting, its loss, an announce from elsewhere, one heard again, the
// scan's end. Built for the scan by the nearby-discovery service's context.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "domain/named_mutex.hpp"
#include "platform/clock/clock.hpp"
#include "ports/nearby_discovery_listener.hpp"
#include "session/peers/peers.hpp"

namespace pn::nearby_lan {
class NearbyLanService;
}

namespace pn::friend_lan {

// What the announce's beacons say of the device.
struct Unrecognised {
  NearbyDevice device;
};
struct Recognised {
  NearbyDevice device;
  std::string account_id;
};
struct Discarded {};
using SightingResolution = std::variant<Unrecognised, Recognised, Discarded>;

}  // namespace pn::friend_lan

namespace pn::sightings {

class LanSightings;

// What the forwarder asks of the families beside the intake.
class ForwarderContext {
 public:
  virtual ~ForwarderContext() = default;
  // The announce's friend or sibling beacons opened, when they open.
  virtual friend_lan::SightingResolution resolve(NearbyDevice device) = 0;
  // A pair-state notice still owed to the device goes out now.
  virtual void deliver_notices(const std::string& device_id, std::optional<boost::asio::ip::tcp::endpoint> heard) = 0;
  // When a send to the device was parked (wall clock), if one is.
  virtual std::optional<std::int64_t> parked_at(const std::string& device_id) = 0;
  virtual void resume_parked_send(const std::string& device_id) = 0;
};

// A parked send is retried on adverts at most this often.
inline constexpr std::int64_t kSeenRetrySpacingMs = 5'000;
// An announce whose beacons named no friend or sibling known at its first
// sighting is resolved again on its adverts, at most this often, for this
// many devices: a friend pinned, or a device shared, since then is
// recognised while it keeps announcing.
inline constexpr std::int64_t kResolveRetrySpacingMs = 2'000;
inline constexpr std::size_t kMaxUnresolved = 64;

class ScanForwarder final : public NearbyDiscoveryListener {
 public:
  // The services are held weakly: the scan that holds this belongs to them.
  ScanForwarder(std::weak_ptr<LanSightings> sightings, std::weak_ptr<nearby_lan::NearbyLanService> nearby,
                std::shared_ptr<peers::Keys> keys, std::shared_ptr<Clock> clock,
                std::shared_ptr<ForwarderContext> context);

  void on_device_appeared(NearbyDevice device) override;
  void on_device_lost(std::string device_id) override;
  void on_device_heard_elsewhere(NearbyDevice device) override;
  void on_device_seen_again(const std::string& device_id, const std::string& control_addr) override;
  void on_device_silent_at(const std::string& device_id, const std::string& control_addr) override;
  void on_discovery_stopped(PnError error) override;

 private:
  // Routes a resolved announce; false when the beacons said nothing of it.
  bool route(friend_lan::SightingResolution resolved);
  void remember_unresolved(const NearbyDevice& device);

  struct Unresolved {
    NearbyDevice device;
    std::int64_t tried_ms = 0;
  };
  const std::weak_ptr<LanSightings> sightings_;
  const std::weak_ptr<nearby_lan::NearbyLanService> nearby_;
  const std::shared_ptr<peers::Keys> keys_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<ForwarderContext> context_;
  Mutex<std::map<std::string, Unresolved>> unresolved_{"unresolved announces lock"};
};

}  // namespace pn::sightings
