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

// The quick-send ceremonies in flight that have not ended yet.
std::vector<std::string> quick_windows_in_compare(PairingService& service);

// Cancels each of them (the peer is told); what a cancelled quick share
// leaves behind must not go on waiting for the words.
void cancel_quick_windows_in_compare(PairingService& service);

}  // namespace pn::pairing
