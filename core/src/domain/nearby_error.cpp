/*
 * Turns a NearbyError into its display text and into a PnError, both read from one table indexed
 * by the error's kind. Each row holds the text pattern, how many fields it takes and the ErrorKind
 * it maps to. from_nearby stores the finished text as the PnError's message, and PnError::display
 * later puts that kind's own prefix in front of it.
 */
#include "domain/nearby_error.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace pn {

namespace {

struct Row {
  std::string_view text;  // each "{}" takes the next field
  // Must equal the number of "{}" in text: display() passes this many arguments, and fmt throws at
  // run time when a pattern asks for more.
  int fields;
  ErrorKind kind;
};

using K = ErrorKind;
// Rows follow the declaration order of NearbyError::Kind: NoFiles has value 12 and so reads the
// thirteenth row. A surplus row fails to compile, but a forgotten one leaves an empty row at the
// end, with ErrorKind's zero value.
constexpr std::array<Row, NearbyError::kKindCount> kRows{{
    {"{}", 1, K::Protocol},
    {"bad {}", 1, K::InvalidArgument},
    {"unknown session {}", 1, K::Protocol},
    {"{}", 1, K::Protocol},
    {"{}", 1, K::Protocol},
    {"data-plane TLS pin mismatch: presented cert != pairing-pinned fp (B-N.8)", 0, K::CertInvalid},
    {"nearby send already finished", 0, K::Protocol},
    {"bad LAN candidate '{}'", 1, K::Protocol},
    {"no LAN candidate confirmed a data path", 0, K::Transport},
    {"{}", 1, K::Transport},
    {"{}", 1, K::PathDecisionTimedOut},
    {"{}", 1, K::Transport},
    {"no files in nearby send session", 0, K::InvalidArgument},
    {"unknown device {}", 1, K::UnknownDevice},
    {"quick share with {} ended \u2014 ask for a new code", 1, K::Protocol},
    {"device {} has a known account binding but reached the stranger (candidates) path \u2014 closing without an "
     "unknown-peer NACK",
     1, K::Protocol},
    {"peer {} is not reachable right now (no LAN, BLE, or server route){}", 2, K::PeerNotReachable},
    {"peer {} is not reachable right now (the control link went silent mid-exchange)", 1, K::ControlLinkLost},
    {"peer {} is not reachable right now (no LAN, BLE, or server route){}", 2, K::RelayPeerOffline},
    {"peer {} is not reachable right now: this device has no network route at all", 1, K::DeviceOffline},
    {"peer {} is not reachable right now: no route was even tried ({})", 2, K::PeerNoApplicableRung},
    {"no live BLE control wire for conn {}", 1, K::NoLiveBleControlWire},
    {"bad session id {}", 1, K::Protocol},
    {"{}", 1, K::VerificationFailed},
    {"csprng: {}", 1, K::Internal},
    {"peer {} replied unknown-peer on an unauthenticated connection \u2014 ignored (AR-6); no data path", 1,
     K::Transport},
    {"BLE transfer conn peer {} is an unresolved transport id (transient)", 1, K::Transport},
    {"device {} is mid-transfer \u2014 deferring the stale-pair unknown-peer NACK", 1, K::Transport},
    {"same-account KEX: {}", 1, K::Protocol},
    {"trust-lane mismatch: we opened the {} lane, the receiver serves {}", 2, K::Protocol},
    {"peer has no cert-KEX responder on this rung", 0, K::Protocol},
    {"{}", 1, K::CertInvalid},
    {"no consent to send over the internet for this transfer", 0, K::Transport},
    {"{}", 1, K::Transport},
}};

const Row& row(NearbyError::Kind k) { return kRows[static_cast<std::size_t>(k)]; }

}  // namespace

int NearbyError::field_count(Kind k) { return row(k).fields; }

std::string NearbyError::display() const {
  const Row& r = row(kind);
  switch (r.fields) {
    case 0: return std::string(r.text);
    case 1: return fmt::format(fmt::runtime(r.text), first);
    default: return fmt::format(fmt::runtime(r.text), first, second);
  }
}

PnError PnError::from_nearby(NearbyError err) {
  // Read before the switch, which may move the text out of err.
  const ErrorKind kind = row(err.kind).kind;
  switch (err.kind) {
    // These carry their own text, moved as it is (for UnknownDevice: the device id alone).
    case NearbyError::Kind::PathDecision:
    case NearbyError::Kind::UnknownDevice:
    // The bare id avoids a doubled prefix: first "ab12" displays as "unknown device: ab12", where
    // display() would have given "unknown device: unknown device ab12".
    case NearbyError::Kind::Verification: return PnError(kind, std::move(err.first));
    default: return PnError(kind, err.display());
  }
}

}  // namespace pn
