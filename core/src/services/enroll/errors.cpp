#include "services/enroll/errors.hpp"

#include <fmt/format.h>

namespace pn::enroll {

std::string EnrollError::display() const {
  using K = EnrollErrorKind;
  switch (kind) {
    case K::NotProvisioned: return "no account provisioned";
    case K::AlreadyProvisioned: return "an account is already provisioned";
    case K::Qr: return "enroll QR: " + text;
    case K::PortInUse:
      return fmt::format(
          "could not open the add-device session on port {} — another app or a previous session may still be using "
          "it. Close it and try again.",
          port);
    case K::LockedOut: return "enrollment locked out";
    case K::OfferAborted: return "offer aborted: " + text;
    case K::JoinCancelled: return "enrollment join cancelled";
    case K::CertDidMismatch: return "enroll credential cert.did != joiner device pubkey (B.9.4)";
    case K::LowOrderPoint: return "low-order X25519 point";
    default: return text;
  }
}

PnError EnrollError::to_pn() const {
  using K = EnrollErrorKind;
  switch (kind) {
    case K::NotProvisioned: return PnError::no_account();
    case K::AlreadyProvisioned: return PnError::account_exists();
    case K::JoinCancelled: return PnError::cancelled();
    case K::Qr:
    case K::InvalidInput:
    case K::Precondition: return PnError::invalid_argument(display());
    case K::Link:
    case K::Unavailable:
    case K::PortInUse: return PnError::transport(display());
    case K::LockedOut:
    case K::SasRejected:
    case K::ProofFailed:
    case K::OfferAborted: return PnError::verification_failed(display());
    case K::SealFailed:
    case K::InternalFault: return PnError::internal(display());
    case K::CertDidMismatch:
    case K::LowOrderPoint: return PnError::cert_invalid(display());
    case K::UnexpectedMessage:
    case K::BadState:
    case K::Envelope:
    case K::Malformed:
    case K::Refused: return PnError::protocol(display());
  }
  return PnError::internal(display());
}

PnError enroll_pn(EnrollErrorKind kind, std::string text) { return EnrollError{kind, std::move(text), 0}.to_pn(); }

PnError port_in_use(std::uint16_t port) { return EnrollError{EnrollErrorKind::PortInUse, {}, port}.to_pn(); }

}  // namespace pn::enroll
