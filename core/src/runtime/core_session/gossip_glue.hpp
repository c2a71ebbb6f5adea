#pragma once
// Profile gossip's view of the core session, holding it weakly.

#include <memory>

#include "services/profile_gossip/gossip.hpp"

namespace pn {
class CoreSession;
}

namespace pn::core_session {

std::shared_ptr<profile_gossip::GossipHost> make_gossip_host(std::weak_ptr<CoreSession> session);

}  // namespace pn::core_session
