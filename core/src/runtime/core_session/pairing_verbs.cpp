// This device as pairings show it, the nearby pairing service's; the other
// pairing verbs are the service's own (`nearby_pairing()`).
#include "runtime/core_session/core_session.hpp"
#include "session/pairing/nearby_pairing_service.hpp"

namespace pn {

nearby_pairing::PairingVerbs& CoreSession::nearby_pairing() const { return *nearby_pairing_; }

std::shared_ptr<pairing::LocalIdentitySource> CoreSession::pairing_identity() { return nearby_pairing_->identity(); }

}  // namespace pn
