#pragma once
// The session as device discovery reaches it: a narrow host holding the
// session weakly, and the device-discovery service with its context.

#include <memory>

#include "runtime/core_session/neighbours.hpp"

namespace pn {
class CoreSession;
namespace discovery {
class DeviceDiscovery;
class DiscoveryHost;
}

std::shared_ptr<discovery::DiscoveryHost> make_discovery_host(std::weak_ptr<CoreSession> session);
// The device-discovery service, asking the session weakly for its retired
// devices, how a device stands to it (a paired, this account's or a friend's
// device may be in the LAN address book; nobody once the session is gone) and
// what announces named.
std::shared_ptr<discovery::DeviceDiscovery> make_device_discovery(const std::shared_ptr<CoreSession>& session);

}  // namespace pn
