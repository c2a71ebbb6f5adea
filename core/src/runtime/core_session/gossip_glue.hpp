#pragma once
// Profile gossip's view of the core session, holding it weakly, and the
// account services over profile gossip and the seed-epoch exchange.

#include <memory>

#include "runtime/core_session/neighbours.hpp"
#include "services/profile_gossip/gossip.hpp"

namespace pn {
class CoreSession;
}
namespace pn::peers {
class Relations;
}
namespace pn::seed_epoch {
class SeedEpochService;
}

namespace pn::core_session {

// Which devices are this account's comes from `relations`.
std::shared_ptr<profile_gossip::GossipHost> make_gossip_host(std::weak_ptr<CoreSession> session,
                                                             std::shared_ptr<peers::Relations> relations);

// The profile exchange and a rotation's delivery to a kept sibling.
std::shared_ptr<AccountServices> make_account_services(std::weak_ptr<profile_gossip::ProfileGossip> gossip,
                                                       std::weak_ptr<seed_epoch::SeedEpochService> seed_epoch);

}  // namespace pn::core_session
