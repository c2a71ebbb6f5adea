#pragma once
// The friends service's context over the services it asks: this device's
// identity from the key store, the account link's reconcile time, the
// control seal's link keys and nearby discovery (held weakly), and the
// signalling client, built after the friends (each needs the other),
// through its late slot.

#include <memory>

#include "session/friends/context.hpp"
#include "session/late_bound.hpp"

namespace pn {
class IdentityManager;
class ControlService;
}  // namespace pn
namespace pn::account_link {
class LinkBook;
}  // namespace pn::account_link
namespace pn::nearby_lan {
class NearbyLanService;
}
namespace pn::signal_service {
class SignalService;
}

namespace pn::friends {

struct FriendsSourcesParts {
  std::shared_ptr<IdentityManager> identity;
  std::shared_ptr<ControlService> control;
  std::shared_ptr<account_link::LinkBook> link;
  std::shared_ptr<session::LateBound<signal_service::SignalService>> signal;
  std::weak_ptr<nearby_lan::NearbyLanService> nearby;
};

std::shared_ptr<FriendsContext> friends_context(FriendsSourcesParts parts);

}  // namespace pn::friends
