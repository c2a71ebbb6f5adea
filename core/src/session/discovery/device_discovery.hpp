#pragma once
// The device-discovery service of the core session: the unified device
// registry with its staleness reaper, the rows as the page and the roster
// verbs read them, and account LAN discovery. The session's verbs that feed
// them (sightings, adverts, the friend lane) stay on the session.

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/join_handle.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/unified_device_listener.hpp"
#include "runtime/core_session/neighbours.hpp"

namespace pn::unified {
class UnifiedHub;
}
namespace pn::discovery {

class DiscoveryService;

class DeviceDiscoveryContext {
 public:
  virtual ~DeviceDiscoveryContext() = default;
  // Devices retired from this account: their rows read as strangers.
  virtual std::set<std::string> revoked_devices() = 0;
};

class DeviceDiscovery {
 public:
  DeviceDiscovery(std::shared_ptr<DeviceDiscoveryContext> context, std::shared_ptr<Clock> clock);
  ~DeviceDiscovery();
  DeviceDiscovery(const DeviceDiscovery&) = delete;
  DeviceDiscovery& operator=(const DeviceDiscovery&) = delete;

  // Runs the registry's reaper on `runtime` until async_stop.
  void start(SafeRuntime& runtime);
  // Ends the reaper and account LAN discovery; waits for neither.
  void async_stop();
  // Waits until a stopped reaper has ended. A plain thread only.
  void wait_stopped();

  const std::shared_ptr<unified::UnifiedHub>& hub() const { return hub_; }
  const std::shared_ptr<DiscoveryService>& lan() const { return lan_; }
  // The rows as they stand, retired devices as strangers.
  std::vector<UnifiedDevice> list();
  // The same rows and the listener, as the roster verbs and the page reach them.
  const std::shared_ptr<UnifiedDevices>& devices() const { return devices_; }

 private:
  const std::shared_ptr<DeviceDiscoveryContext> context_;
  const std::shared_ptr<unified::UnifiedHub> hub_;
  const std::shared_ptr<DiscoveryService> lan_;
  const std::shared_ptr<UnifiedDevices> devices_;
  const std::shared_ptr<std::atomic<bool>> reaper_stop_ = std::make_shared<std::atomic<bool>>(false);
  Mutex<std::optional<JoinHandle<void>>> reaper_{"unified reaper lock"};
};

}  // namespace pn::discovery
