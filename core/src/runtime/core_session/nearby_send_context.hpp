#pragma once
// The session's side of the nearby send service: its context, holding the
// session weakly.

#include <memory>

namespace pn {
class CoreSession;
}
namespace pn::nearby_send {
class NearbySendContext;
}
namespace pn::peers {
class PeersService;
}

namespace pn::core_session {

// Its hosts answer who a device is and where from `peers`.
std::shared_ptr<nearby_send::NearbySendContext> make_nearby_send_context(std::weak_ptr<CoreSession> session,
                                                                         std::shared_ptr<peers::PeersService> peers);

}  // namespace pn::core_session
