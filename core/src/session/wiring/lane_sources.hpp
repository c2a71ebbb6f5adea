#pragma once
// The offer lanes' side over the services that own each step: the peers'
// LAN addresses, nearby send's dial of a sibling's control anchor, the
// signalling client's relayed anchors and this device's certificate for the
// key exchange. The services are held weakly: once one is gone its step
// fails as closed.

#include <memory>

#include "session/offers/offer_lanes.hpp"

namespace pn {
class IdentityManager;
}
namespace pn::peers {
class Relations;
class Addresses;
}  // namespace pn::peers
namespace pn::nearby_send {
class SiblingAnchors;
}
namespace pn::signal_service {
class SignalService;
}

namespace pn::offers {

struct LaneSources {
  std::shared_ptr<IdentityManager> identity;
  std::weak_ptr<peers::Relations> relations;
  std::weak_ptr<peers::Addresses> addresses;
  std::weak_ptr<nearby_send::SiblingAnchors> anchors;
  std::weak_ptr<signal_service::SignalService> signal;
};

std::shared_ptr<LaneSide> lane_side(LaneSources sources);

}  // namespace pn::offers
