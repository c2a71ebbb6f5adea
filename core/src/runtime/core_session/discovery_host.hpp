#pragma once
// The device-discovery service of the session, over a context holding the
// session weakly.

#include <memory>

namespace pn {
class CoreSession;
class SafeRuntime;
namespace discovery {
class DeviceDiscovery;
class BeaconRowsContext;
}
namespace unified {
// What the beacon rows ask of the session, held weakly.
std::shared_ptr<discovery::BeaconRowsContext> make_beacon_rows_context(std::weak_ptr<CoreSession> s);
}

// The device-discovery service, asking the session weakly what announces
// named, the app's lifecycle edge, the multicast gate's probes, the account
// bridge's sightings and what its beacon rows need; its loops run on `runtime`.
std::shared_ptr<discovery::DeviceDiscovery> make_device_discovery(const std::shared_ptr<CoreSession>& session,
                                                                  std::weak_ptr<SafeRuntime> runtime);

}  // namespace pn
