#pragma once
// NearbyError: the error of the nearby sending and receiving services and of
// the certificate key exchange. Each kind has a fixed display text with up
// to two text fields; PnError::from_nearby keeps that text.

#include <cstdint>
#include <string>

#include "domain/pn_error.hpp"

namespace pn {

struct NearbyError {
  // In declaration order; the comment is the display text.
  enum class Kind : std::uint8_t {
    Message,                       // "{}"
    Bad,                           // "bad {}"
    UnknownSession,                // "unknown session {}"
    ProtocolMessage,               // "{}"
    Refused,                       // "{}"
    DataPlanePinMismatch,          // "data-plane TLS pin mismatch: ..."
    SendAlreadyFinished,           // "nearby send already finished"
    BadLanCandidate,               // "bad LAN candidate '{}'"
    NoLanCandidateConfirmed,       // "no LAN candidate confirmed a data path"
    TransportMessage,              // "{}"
    PathDecision,                  // "{}"
    Failed,                        // "{}"
    NoFiles,                       // "no files in nearby send session"
    UnknownDevice,                 // "unknown device {}"
    QuickShareEnded,               // "quick share with {} ended — ask for a new code"
    BoundDeviceOnStrangerPath,     // "device {} has a known account binding but reached ..."
    PeerNotReachable,              // "peer {} is not reachable right now (no LAN, BLE, or server route){}"
    ControlLinkSilent,             // "peer {} is not reachable right now (the control link went silent ...)"
    RelayPeerOffline,              // same text as PeerNotReachable, a distinct kind
    NoNetworkRoute,                // "peer {} is not reachable right now: this device has no network route at all"
    NoRouteTried,                  // "peer {} is not reachable right now: no route was even tried ({})"
    NoLiveBleControlWire,          // "no live BLE control wire for conn {}"
    BadSessionId,                  // "bad session id {}"
    Verification,                  // "{}"
    Csprng,                        // "csprng: {}"
    UnauthenticatedUnknownPeer,    // "peer {} replied unknown-peer on an unauthenticated connection ..."
    UnresolvedTransportId,         // "BLE transfer conn peer {} is an unresolved transport id (transient)"
    MidTransferNackDeferred,       // "device {} is mid-transfer — deferring the stale-pair unknown-peer NACK"
    SameAccountKex,                // "same-account KEX: {}"
    TrustLaneMismatch,             // "trust-lane mismatch: we opened the {} lane, the receiver serves {}"
    NoCertKexResponder,            // "peer has no cert-KEX responder on this rung"
    CertLane,                      // "{}"
    NoInternetConsent,             // "no consent to send over the internet for this transfer"
    Other,                         // "{}"
  };
  static constexpr std::size_t kKindCount = 34;

  Kind kind = Kind::Message;
  std::string first;   // the first text field, when the kind has one
  std::string second;  // the second, for the kinds with two

  static NearbyError of(Kind k, std::string first = {}, std::string second = {}) {
    return NearbyError{k, std::move(first), std::move(second)};
  }

  // How many text fields the kind carries (0, 1 or 2).
  static int field_count(Kind k);

  std::string display() const;
};

}  // namespace pn
