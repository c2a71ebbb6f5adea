/*
 * Maps each pairing failure to its display text and to the PnError that callers of the layer
 * receive, which carries that text except for a cancel.
 */
#include "services/pairing/engine/pairing_error.hpp"

#include <fmt/format.h>

namespace pn::pairing {

std::string PairingError::display() const {
  switch (kind_) {
    case PairingErrorKind::LineTooLong: return "nearby-pair line too long";
    case PairingErrorKind::CeremonyCancelled: return "nearby pairing: cancelled";
    case PairingErrorKind::TooManyConcurrent: return "nearby pairing: too many concurrent pairings";
    case PairingErrorKind::DuplicatePairingId: return "nearby pairing: duplicate pairingId";
    case PairingErrorKind::ListenerNotSet: return "nearby pairing: set_pairing_listener not called";
    case PairingErrorKind::UnknownPairing: return fmt::format("nearby pairing: unknown pairing {}", text_);
    // The remaining kinds show the carried text unchanged, so one built without text displays as
    // an empty string.
    default: return text_;
  }
}

PnError PairingError::to_pn_error() const {
  switch (kind_) {
    case PairingErrorKind::TransportFailure: return PnError::transport(display());
    case PairingErrorKind::InternalFailure: return PnError::internal(display());
    case PairingErrorKind::Verification: return PnError::verification_failed(display());
    case PairingErrorKind::CeremonyCancelled: return PnError::cancelled();
    // Kinds not named above, such as LineTooLong or UnknownPairing, surface as protocol errors and
    // differ only in their text.
    default: return PnError::protocol(display());
  }
}

}  // namespace pn::pairing
