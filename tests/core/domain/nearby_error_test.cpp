#include "domain/nearby_error.hpp"

#include <gtest/gtest.h>

namespace pn {
namespace {

using NK = NearbyError::Kind;
using K = ErrorKind;

// Every kind, filled with the fields "x" and "y" as far as it has them.
TEST(NearbyError, DisplayTextsAndTheirConversion) {
  struct Case {
    NK kind;
    const char* display;
    ErrorKind pn_kind;
    const char* pn_message;  // nullptr: the display text
  };
  const Case cases[] = {
      {NK::Message, "x", K::Protocol, nullptr},
      {NK::Bad, "bad x", K::InvalidArgument, nullptr},
      {NK::UnknownSession, "unknown session x", K::Protocol, nullptr},
      {NK::ProtocolMessage, "x", K::Protocol, nullptr},
      {NK::Refused, "x", K::Protocol, nullptr},
      {NK::DataPlanePinMismatch, "data-plane TLS pin mismatch: presented cert != pairing-pinned fp (B-N.8)",
       K::CertInvalid, nullptr},
      {NK::SendAlreadyFinished, "nearby send already finished", K::Protocol, nullptr},
      {NK::BadLanCandidate, "bad LAN candidate 'x'", K::Protocol, nullptr},
      {NK::NoLanCandidateConfirmed, "no LAN candidate confirmed a data path", K::Transport, nullptr},
      {NK::TransportMessage, "x", K::Transport, nullptr},
      {NK::PathDecision, "x", K::PathDecisionTimedOut, nullptr},
      {NK::Failed, "x", K::Transport, nullptr},
      {NK::NoFiles, "no files in nearby send session", K::InvalidArgument, nullptr},
      {NK::UnknownDevice, "unknown device x", K::UnknownDevice, "x"},
      {NK::QuickShareEnded, "quick share with x ended \u2014 ask for a new code", K::Protocol, nullptr},
      {NK::BoundDeviceOnStrangerPath,
       "device x has a known account binding but reached the stranger (candidates) path \u2014 closing without an "
       "unknown-peer NACK",
       K::Protocol, nullptr},
      {NK::PeerNotReachable, "peer x is not reachable right now (no LAN, BLE, or server route)y", K::PeerNotReachable,
       nullptr},
      {NK::ControlLinkSilent, "peer x is not reachable right now (the control link went silent mid-exchange)",
       K::ControlLinkLost, nullptr},
      {NK::RelayPeerOffline, "peer x is not reachable right now (no LAN, BLE, or server route)y", K::RelayPeerOffline,
       nullptr},
      {NK::NoNetworkRoute, "peer x is not reachable right now: this device has no network route at all",
       K::DeviceOffline, nullptr},
      {NK::NoRouteTried, "peer x is not reachable right now: no route was even tried (y)", K::PeerNoApplicableRung,
       nullptr},
      {NK::NoLiveBleControlWire, "no live BLE control wire for conn x", K::NoLiveBleControlWire, nullptr},
      {NK::BadSessionId, "bad session id x", K::Protocol, nullptr},
      {NK::Verification, "x", K::VerificationFailed, nullptr},
      {NK::Csprng, "csprng: x", K::Internal, nullptr},
      {NK::UnauthenticatedUnknownPeer,
       "peer x replied unknown-peer on an unauthenticated connection \u2014 ignored (AR-6); no data path", K::Transport,
       nullptr},
      {NK::UnresolvedTransportId, "BLE transfer conn peer x is an unresolved transport id (transient)", K::Transport,
       nullptr},
      {NK::MidTransferNackDeferred, "device x is mid-transfer \u2014 deferring the stale-pair unknown-peer NACK",
       K::Transport, nullptr},
      {NK::SameAccountKex, "same-account KEX: x", K::Protocol, nullptr},
      {NK::TrustLaneMismatch, "trust-lane mismatch: we opened the x lane, the receiver serves y", K::Protocol, nullptr},
      {NK::NoCertKexResponder, "peer has no cert-KEX responder on this rung", K::Protocol, nullptr},
      {NK::CertLane, "x", K::CertInvalid, nullptr},
      {NK::NoInternetConsent, "no consent to send over the internet for this transfer", K::Transport, nullptr},
      {NK::Other, "x", K::Transport, nullptr},
  };
  ASSERT_EQ(std::size(cases), NearbyError::kKindCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.display);
    ASSERT_EQ(static_cast<std::size_t>(c.kind), i);
    const auto e = NearbyError::of(c.kind, "x", "y");
    EXPECT_EQ(e.display(), c.display);
    const PnError p = PnError::from_nearby(e);
    EXPECT_EQ(p.kind(), c.pn_kind);
    EXPECT_EQ(p.message(), c.pn_message ? c.pn_message : c.display);
  }
}

TEST(NearbyError, FieldsAreTextNotFormat) {
  // Braces in a field stay as they are.
  EXPECT_EQ(NearbyError::of(NearbyError::Kind::SameAccountKex, "our tlsCertFp not {} bytes").display(),
            "same-account KEX: our tlsCertFp not {} bytes");
  EXPECT_EQ(PnError::from_nearby(NearbyError::of(NearbyError::Kind::BadSessionId, "in BLE candidates")),
            PnError::protocol("bad session id in BLE candidates"));
  // The relay-offline variant's second field is appended as it stands.
  EXPECT_EQ(NearbyError::of(NearbyError::Kind::RelayPeerOffline, "ab", "").display(),
            "peer ab is not reachable right now (no LAN, BLE, or server route)");
}

}  // namespace
}  // namespace pn
