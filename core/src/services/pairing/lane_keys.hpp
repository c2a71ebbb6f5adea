#pragma once
// The control seal's lane keys from the pairing service's completed
// pairings and quick shares. It holds the service weakly and asks quick
// share through the hooks it installed there, so the seal's lane source
// takes it when it is built, before anything pairs.

#include <memory>

#include "services/control/service.hpp"

namespace pn {
class PairingService;
}

namespace pn::pairing {

std::shared_ptr<control::PairingKeySource> lane_keys(std::weak_ptr<PairingService> service);

}  // namespace pn::pairing
