#pragma once
// The session as device discovery reaches it: a narrow host holding the
// session weakly, and the session's unified list as the roster verbs use it.

#include <memory>

#include "runtime/core_session/neighbours.hpp"

namespace pn {
class CoreSession;
namespace discovery {
class DiscoveryHost;
}
namespace unified {
class UnifiedHub;
}

std::shared_ptr<discovery::DiscoveryHost> make_discovery_host(std::weak_ptr<CoreSession> session);
// The page's view of the rows lists a retired own device as a stranger.
std::shared_ptr<UnifiedDevices> make_unified_devices(std::shared_ptr<unified::UnifiedHub> hub,
                                                     std::weak_ptr<CoreSession> session);

}  // namespace pn
