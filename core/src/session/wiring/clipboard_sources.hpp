#pragma once
// Clipboard sync's context over the services it asks: this device's
// identities from the identity manager, the unified rows of device
// discovery, the account link's server, the signalling client (the wake)
// and nearby send (a served clip's files), each held weakly.

#include <memory>

#include "session/clipboard/context.hpp"

namespace pn {
class Clock;
class IdentityManager;
class SafeRuntime;
}  // namespace pn
namespace pn::account_link {
class LinkBook;
}  // namespace pn::account_link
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
  std::shared_ptr<account_link::LinkBook> link;
  std::weak_ptr<signal_service::SignalService> signal;
  std::weak_ptr<nearby_send::NearbySendService> sends;
};

std::shared_ptr<ClipboardContext> clipboard_context(ClipboardSourcesParts parts);

}  // namespace pn::clipboard_sync
