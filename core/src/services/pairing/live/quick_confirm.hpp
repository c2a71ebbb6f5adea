#pragma once
// The user's answer to the words of a quick share. The page names no
// ceremony: the one quick-send ceremony showing its words and not yet
// confirmed here is the one answered.

#include <string>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn {
class PairingService;
}

namespace pn::pairing {

// Protocol when no such ceremony waits, or more than one; VerificationFailed
// when the words differ (the ceremony is then closed) or after the lockout.
Status confirm_quick_share_sas(PairingService& service, const std::vector<std::string>& words);

}  // namespace pn::pairing
