#pragma once
// Profile gossip's view of the core session, holding it weakly.

#include <memory>

#include "services/profile_gossip/gossip.hpp"

namespace pn {
class CoreSession;
}
namespace pn::peers {
class Relations;
}

namespace pn::core_session {

// Which devices are this account's comes from `relations`.
std::shared_ptr<profile_gossip::GossipHost> make_gossip_host(std::weak_ptr<CoreSession> session,
                                                             std::shared_ptr<peers::Relations> relations);

}  // namespace pn::core_session
