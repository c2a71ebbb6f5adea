#pragma once
// Profile gossip's host over the services it asks: the peers' `Relations`
// for the siblings, the identity, the account link and the roster's
// changes, nearby send's sibling anchors (held weakly), the open's
// neighbour account services for the walk of a change (none: the gossip's
// own exchange), and the seed-epoch exchange through its late slot: the
// exchange is built after profile gossip, over what follows an account
// change, which registers through the account services that take gossip.

#include <memory>

#include "services/profile_gossip/gossip.hpp"
#include "session/late_bound.hpp"
#include "session/wiring/account_services.hpp"

namespace pn {
class IdentityManager;
}
namespace pn::account_link {
class LinkBook;
}  // namespace pn::account_link
namespace pn::nearby_send {
class SiblingAnchors;
}
namespace pn::peers {
class Relations;
}
namespace pn::roster_service {
class RosterChanges;
}

namespace pn::account {

struct GossipSourcesParts {
  std::shared_ptr<peers::Relations> relations;
  std::shared_ptr<IdentityManager> identity;
  std::shared_ptr<account_link::LinkBook> link;
  std::shared_ptr<roster_service::RosterChanges> roster;
  std::weak_ptr<nearby_send::SiblingAnchors> anchors;
  std::shared_ptr<session::LateBound<seed_epoch::SeedEpochService>> seed_epoch;
  std::shared_ptr<AccountServices> services;
};

std::shared_ptr<profile_gossip::GossipHost> gossip_host(GossipSourcesParts parts);

}  // namespace pn::account
