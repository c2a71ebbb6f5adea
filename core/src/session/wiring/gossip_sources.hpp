#pragma once
// Profile gossip's host over the services it asks: the peers' `Relations`
// for the siblings, the identity, the account link and the roster's
// changes, nearby send's sibling anchors and the seed-epoch exchange (both
// held weakly: profile gossip is built after the exchange, whose greeting of
// a sibling runs first), and the open's neighbour account services for the
// walk of a change (none: the gossip's own exchange).

#include <memory>

#include "services/profile_gossip/gossip.hpp"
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
  std::weak_ptr<seed_epoch::SeedEpochService> seed_epoch;
  std::shared_ptr<AccountServices> services;
};

std::shared_ptr<profile_gossip::GossipHost> gossip_host(GossipSourcesParts parts);

}  // namespace pn::account
