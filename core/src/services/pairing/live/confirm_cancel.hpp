#pragma once
// The user's answer to the six words and the cancel of a ceremony. Both
// run their engine step under the engine's lock, queue the resulting line
// on the ceremony's wire, and set its stop flag once the engine is terminal.

#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "services/pairing/live/ceremony.hpp"

namespace pn {
class PairingService;
}

namespace pn::pairing {

// UnknownPairing when no ceremony has this id. A mismatch succeeds here:
// the listener hears the failure.
Status confirm_pairing(PairingService& service, const std::string& pairing_id, const std::vector<std::string>& words);

void cancel_ceremony(const PairingCeremony& ceremony, const std::string& pairing_id);
// Unknown ids succeed silently.
void cancel_pairing(PairingService& service, const std::string& pairing_id);

}  // namespace pn::pairing
