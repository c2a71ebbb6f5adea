#pragma once
// The session's side of the peers service: its books, holding the session weakly.

#include <memory>

namespace pn {
class CoreSession;
}
namespace pn::peers {
class PeersService;
}

namespace pn::core_session {

std::shared_ptr<peers::PeersService> make_peers_service(std::weak_ptr<CoreSession> session);

}  // namespace pn::core_session
