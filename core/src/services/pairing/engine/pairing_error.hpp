#pragma once
// The pairing layer's error value. Every public operation of the layer hands
// it out as a PnError (to_pn_error); the variants keep the texts the page and
// the logs show.

#include <cstdint>
#include <string>
#include <utility>

#include "domain/pn_error.hpp"

namespace pn::pairing {

enum class PairingErrorKind : std::uint8_t {
  TransportFailure,
  LineTooLong,
  Codec,
  InternalFailure,
  InvalidField,
  Verification,
  CeremonyCancelled,
  TooManyConcurrent,
  DuplicatePairingId,
  ListenerNotSet,
  UnknownPairing,
  ProtocolViolation,
};

class PairingError {
 public:
  PairingError(PairingErrorKind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  static PairingError transport(std::string t) { return {PairingErrorKind::TransportFailure, std::move(t)}; }
  static PairingError codec(std::string t) { return {PairingErrorKind::Codec, std::move(t)}; }
  static PairingError internal(std::string t) { return {PairingErrorKind::InternalFailure, std::move(t)}; }
  static PairingError invalid_field(std::string t) { return {PairingErrorKind::InvalidField, std::move(t)}; }
  static PairingError verification(std::string t) { return {PairingErrorKind::Verification, std::move(t)}; }
  static PairingError protocol_violation(std::string t) { return {PairingErrorKind::ProtocolViolation, std::move(t)}; }
  static PairingError cancelled() { return {PairingErrorKind::CeremonyCancelled}; }
  static PairingError unknown_pairing(std::string id) { return {PairingErrorKind::UnknownPairing, std::move(id)}; }

  PairingErrorKind kind() const { return kind_; }
  // The display text: the carried text, or the variant's fixed text.
  std::string display() const;
  PnError to_pn_error() const;

 private:
  PairingErrorKind kind_;
  std::string text_;  // UnknownPairing: the pairing id
};

template <class T>
using PairingResult = std::expected<T, PairingError>;

inline std::unexpected<PairingError> pairing_fail(PairingError e) { return std::unexpected(std::move(e)); }

// A PairingResult as the core's Result.
template <class T>
Result<T> to_result(PairingResult<T> r) {
  if (!r) return std::unexpected(r.error().to_pn_error());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

}  // namespace pn::pairing
