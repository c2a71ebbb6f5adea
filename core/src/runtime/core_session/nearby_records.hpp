#pragma once
// The records a nearby session runs under: a completed pairing, or a live
// quick share with the device (its ceremony made a pairing record too).

#include <optional>
#include <string>
#include <vector>

#include "services/pairing/pairing_service.hpp"

namespace pn {
class CoreSession;
namespace core_session {

// Completed pairings first, then the live quick shares.
std::vector<PairingRecord> nearby_session_records(CoreSession& s);
// One device's: the peers service's `nearby_record`.

}  // namespace core_session
}  // namespace pn
