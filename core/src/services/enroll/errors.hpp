#pragma once
// The error value of every enrollment step, its texts and its mapping onto
// the core's error kinds.

#include <cstdint>
#include <string>

#include "domain/pn_error.hpp"

namespace pn::enroll {

enum class EnrollErrorKind : std::uint16_t {
  NotProvisioned,
  AlreadyProvisioned,
  Qr,
  InvalidInput,
  Precondition,
  Link,
  Unavailable,
  PortInUse,
  LockedOut,
  SasRejected,
  ProofFailed,
  OfferAborted,
  JoinCancelled,
  SealFailed,
  InternalFault,
  CertDidMismatch,
  LowOrderPoint,
  UnexpectedMessage,
  BadState,
  Envelope,
  Malformed,
  Refused,
};

struct EnrollError {
  EnrollErrorKind kind = EnrollErrorKind::InternalFault;
  std::string text;        // the kinds that carry one
  std::uint16_t port = 0;  // PortInUse

  std::string display() const;
  PnError to_pn() const;
};

// Shorthands: the PnError of an EnrollError of this kind.
PnError enroll_pn(EnrollErrorKind kind, std::string text = {});
PnError port_in_use(std::uint16_t port);

}  // namespace pn::enroll
