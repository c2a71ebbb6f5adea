#pragma once
// The session as device discovery reaches it: a narrow host holding the
// session weakly, the device-discovery service, and the LAN address book's
// context.

#include <memory>

#include "runtime/core_session/neighbours.hpp"

namespace pn {
class CoreSession;
namespace discovery {
class DeviceDiscovery;
class DiscoveryHost;
}
namespace lan_book {
class LanBookContext;
}

std::shared_ptr<discovery::DiscoveryHost> make_discovery_host(std::weak_ptr<CoreSession> session);
// The device-discovery service, asking the session for its retired devices.
std::shared_ptr<discovery::DeviceDiscovery> make_device_discovery(const std::shared_ptr<CoreSession>& session);
// Who may be in the LAN address book: a device the session classifies as
// paired, this account's or a friend's; nobody once the session is gone.
std::shared_ptr<lan_book::LanBookContext> make_lan_book_context(std::weak_ptr<CoreSession> session);

}  // namespace pn
