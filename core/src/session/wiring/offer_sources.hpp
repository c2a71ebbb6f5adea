#pragma once
// The offer service's context over the services that answer each call:
// this device's account from the key store, the friends' devices and
// receive gate, the signalling client, the local and Bluetooth LE lanes and
// the session's path guidance. Services are held weakly: once one is gone
// its calls do nothing (or fail as closed).

#include <memory>

#include "session/offers/context.hpp"

namespace pn {
class Clock;
class IdentityManager;
}  // namespace pn
namespace pn::guidance {
class Registry;
}
namespace pn::peers {
class Relations;
}
namespace pn::friends {
class FriendsService;
}
namespace pn::signal_service {
class SignalService;
}

namespace pn::offers {

class OfferLanes;
class OfferBle;

struct OfferSources {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<IdentityManager> identity;
  std::weak_ptr<peers::Relations> relations;
  std::weak_ptr<friends::FriendsService> friends;
  std::weak_ptr<signal_service::SignalService> signal;
  std::shared_ptr<guidance::Registry> guidance;
  std::shared_ptr<OfferLanes> lanes;
  std::shared_ptr<OfferBle> ble;
};

std::shared_ptr<OfferContext> offer_context(OfferSources sources);

}  // namespace pn::offers
