#pragma once
// The device-discovery service of the session, over a context holding the
// session weakly.

#include <memory>

namespace pn {
class CoreSession;
class SafeRuntime;
namespace discovery {
class DeviceDiscovery;
}

// The device-discovery service, asking the session weakly what announces
// named, the app's lifecycle edge, the multicast gate's probes and the
// account bridge's sightings; its loops run on `runtime`.
std::shared_ptr<discovery::DeviceDiscovery> make_device_discovery(const std::shared_ptr<CoreSession>& session,
                                                                  std::weak_ptr<SafeRuntime> runtime);

}  // namespace pn
