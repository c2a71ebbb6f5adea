#pragma once
// Clipboard sync's context over the services it asks: this device's
// identities from the identity manager, the unified rows of device
// discovery, the account link's server, and the signalling client (the
// wake) and nearby send (a served clip's files), both built after clipboard
// sync, whose wires the receive drivers take, through late slots.

#include <memory>

#include "session/clipboard/context.hpp"
#include "session/late_bound.hpp"

namespace pn {
class Clock;
class IdentityManager;
class SafeRuntime;
}  // namespace pn
namespace pn::account_server {
class LinkBook;
}
namespace pn::discovery {
class DeviceDiscovery;
}
namespace pn::nearby_send {
class NearbySendService;
}
namespace pn::signal_service {
class SignalService;
}

namespace pn::clipboard_sync {

struct ClipboardSourcesParts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<IdentityManager> identity;
  std::shared_ptr<discovery::DeviceDiscovery> discovery;
  std::shared_ptr<account_server::LinkBook> link;
  std::shared_ptr<session::LateBound<signal_service::SignalService>> signal;
  std::shared_ptr<session::LateBound<nearby_send::NearbySendService>> sends;
};

std::shared_ptr<ClipboardContext> clipboard_context(ClipboardSourcesParts parts);

}  // namespace pn::clipboard_sync
