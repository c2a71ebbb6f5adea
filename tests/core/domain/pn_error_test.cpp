#include "domain/pn_error.hpp"

#include <gtest/gtest.h>

#include "domain/error_code/error_code.hpp"
#include "domain/session_error.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn {
namespace {

using K = ErrorKind;

struct KindCase {
  ErrorKind kind;
  const char* name;
  const char* display;  // with message "m"
  std::uint16_t code;
};

TEST(PnError, KindsNamesDisplayAndCodes) {
  const KindCase cases[] = {
      {K::NoAccount, "NoAccount", "no account provisioned on this device", 0x1C01},
      {K::AccountExists, "AccountExists", "an account is already provisioned on this device", 0x1C02},
      {K::InvalidArgument, "InvalidArgument", "invalid argument: m", 0x1001},
      {K::UnknownDevice, "UnknownDevice", "unknown device: m", 0x1C03},
      {K::CertInvalid, "CertInvalid", "certificate or TLS pin invalid: m", 0x1701},
      {K::VerificationFailed, "VerificationFailed", "verification failed: m", 0x1702},
      {K::Transport, "Transport", "transport error: m", 0x2001},
      {K::Protocol, "Protocol", "protocol error: m", 0x3001},
      {K::Keystore, "Keystore", "keystore error: m", 0x1801},
      {K::Cancelled, "Cancelled", "operation cancelled", 0},
      {K::Io, "Io", "io error: m", 0x1802},
      {K::Internal, "Internal", "internal error: m", 0x1002},
      {K::NoRadioAvailable, "NoRadioAvailable", "no radio available: m", 0x4001},
      {K::BluetoothAdvertiserStuck, "BluetoothAdvertiserStuck", "bluetooth advertiser stuck: m", 0x4A01},
      {K::TransferVerificationFailed, "TransferVerificationFailed", "file verification failed: m", 0x1901},
      {K::PeerNotReachable, "PeerNotReachable", "transport error: m", 0x2002},
      {K::PeerNoApplicableRung, "PeerNoApplicableRung", "transport error: m", 0x2003},
      {K::NoLiveBleControlWire, "NoLiveBleControlWire", "transport error: m", 0x2A01},
      {K::BleLinkOpenFailed, "BleLinkOpenFailed", "transport error: m", 0x2A02},
      {K::PathDecisionTimedOut, "PathDecisionTimedOut", "transport error: m", 0x2004},
      {K::ControlLinkLost, "ControlLinkLost", "transport error: m", 0x2005},
      {K::RelayPeerOffline, "RelayPeerOffline", "transport error: m", 0x2602},
      {K::DeviceOffline, "DeviceOffline", "transport error: m", 0x4002},
  };
  ASSERT_EQ(std::size(cases), kErrorKindCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i) << "declared order";
    PnError e(c.kind, "m");
    EXPECT_EQ(e.kind_name(), c.name);
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.code(), c.code);
  }
}

TEST(PnError, CodeRules) {
  const std::string declined = "the transfer was declined: ";
  ASSERT_EQ(declined.size(), 27u);
  struct Case {
    const char* what;
    PnError err;
    std::uint16_t code;
    std::string stripped;  // of the message
  } cases[] = {
      {"declined prefix has no code", PnError::transport(declined + "by user"), 0, declined + "by user"},
      {"declined prefix alone", PnError::transport(declined), 0, declined},
      {"first 25 bytes of the prefix", PnError::transport(declined.substr(0, 25)), 0x2001, declined.substr(0, 25)},
      {"server marker on Internal", PnError::internal("word [E-5603]"), 0x5603, "word"},
      {"lower-case digits", PnError::internal("word [E-5c15]"), 0x1002, "word [E-5c15]"},
      {"core row in marker", PnError::internal("word [E-1C03]"), 0x1002, "word [E-1C03]"},
      {"blocked-reason row in marker", PnError::internal("word [E-1910]"), 0x1002, "word [E-1910]"},
      {"code without a row", PnError::internal("word [E-5FFF]"), 0x1002, "word [E-5FFF]"},
      {"marker ignored on Keystore", PnError::keystore("word [E-5603]"), 0x1801, "word"},
      {"marker wins over declined", PnError::transport(declined + "x [E-5607]"), 0x5607, declined + "x"},
      {"trailing blank", PnError::internal("word [E-5603] "), 0x1002, "word [E-5603] "},
      {"not at the end", PnError::internal("word [E-5603]x"), 0x1002, "word [E-5603]x"},
      {"marker alone is nine bytes", PnError::protocol(" [E-3601]"), 0x3601, ""},
      {"eight bytes", PnError::protocol("[E-3601]"), 0x3001, "[E-3601]"},
      {"marker on InvalidArgument", PnError::invalid_argument("x [E-5C08]"), 0x5C08, "x"},
      {"marker on CertInvalid", PnError::cert_invalid("x [E-5703]"), 0x5703, "x"},
      {"marker on Protocol", PnError::protocol("x [E-3601]"), 0x3601, "x"},
      {"marker on Transport", PnError::transport("x [E-2601]"), 0x2601, "x"},
      {"not read on UnknownDevice", PnError::unknown_device("x [E-5603]"), 0x1C03, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.err.code(), c.code);
    EXPECT_EQ(error_code::strip_embedded_code(c.err.message()), c.stripped);
  }
  EXPECT_EQ(PnError::cancelled().code(), 0);
}

TEST(ErrorCode, MarkerAfterMultibyteText) {
  EXPECT_EQ(error_code::embedded_code("\xC3\xA9 [E-5603]"), 0x5603);
  // The ninth byte from the end is inside a character: not a marker.
  EXPECT_FALSE(error_code::embedded_code("\xE2\x80\xA6[E-5603]"));
  EXPECT_EQ(error_code::strip_embedded_code("\xC3\xA9 [E-5603]"), "\xC3\xA9");
}

TEST(ErrorCode, ParseCode) {
  EXPECT_EQ(error_code::parse_code("5603"), 0x5603);
  EXPECT_EQ(error_code::parse_code("2601"), 0x2601);
  EXPECT_FALSE(error_code::parse_code("1001"));  // core row
  EXPECT_FALSE(error_code::parse_code("5fff"));
  EXPECT_FALSE(error_code::parse_code("560"));
  EXPECT_FALSE(error_code::parse_code("56033"));
  EXPECT_FALSE(error_code::parse_code("+603"));
}

PnError from_server(ServerApiError e) { return to_pn_error(std::move(e)); }

TEST(PnError, FromServerApiError) {
  using S = ServerApiError;
  using SK = S::Kind;
  struct Case {
    ServerApiError in;
    ErrorKind kind;
    const char* message;
    std::uint16_t code;
  } cases[] = {
      {S::of(SK::Transport, "m"), K::Transport, "m [E-2601]", 0x2601},
      {S::of(SK::Decode, "m"), K::Protocol, "server decode: m [E-3601]", 0x3601},
      {S::of(SK::CertInvalid, "m"), K::CertInvalid, "m [E-5701]", 0x5701},
      {S::of(SK::DeviceFieldTooLong, "m"), K::InvalidArgument, "m [E-5C01]", 0x5C01},
      {S::of(SK::DeviceLimit, "m"), K::InvalidArgument, "device limit: m [E-5C02]", 0x5C02},
      {S::of(SK::UnknownAccount, "m"), K::Internal, "unknown account: m [E-5C03]", 0x5C03},
      {S::of(SK::DeviceRevoked, "m"), K::CertInvalid, "device revoked: m [E-5704]", 0x5704},
      {S::of(SK::AuthFailed, "m"), K::CertInvalid, "m [E-5702]", 0x5702},
      {S::rate_limited("m", 30), K::Internal, "rate limited: retry in 30s: m [E-5601]", 0x5601},
      {S::rate_limited("m", std::nullopt), K::Internal, "rate limited: m [E-5601]", 0x5601},
      {S::of(SK::OtpExpired, "m"), K::InvalidArgument, "otp expired: m [E-5C04]", 0x5C04},
      {S::of(SK::OtpBadCode, "m"), K::InvalidArgument, "otp bad code: m [E-5C05]", 0x5C05},
      {S::of(SK::HandleNotFound, "m"), K::Internal, "handle not verified: m [E-5C06]", 0x5C06},
      {S::of(SK::BadRequest, "m"), K::InvalidArgument, "m [E-5602]", 0x5602},
      {S::clock_skew(-5), K::CertInvalid, "server clock skew (server epoch -5) [E-5703]", 0x5703},
      {S::of(SK::QuotaItemTooLarge, "m"), K::Internal, "mailbox quota: m [E-5501]", 0x5501},
      {S::of(SK::QuotaExceeded, "m"), K::Internal, "mailbox quota: m [E-5502]", 0x5502},
      {S::of(SK::QuotaBandwidth, "m"), K::Internal, "mailbox quota: m [E-5503]", 0x5503},
      {S::of(SK::Expired, "m"), K::Internal, "mailbox item expired: m [E-5504]", 0x5504},
      {S::of(SK::ItemNotFound, "m"), K::Internal, "mailbox item not found: m [E-5505]", 0x5505},
      {S::of(SK::ItemNotReady, "m"), K::Internal, "mailbox item not ready: m [E-5506]", 0x5506},
      {S::of(SK::ItemClaimed, "m"), K::Internal, "mailbox item claimed by another device: m [E-5507]", 0x5507},
      {S::of(SK::UsernameTaken, "m"), K::InvalidArgument, "username taken: m [E-5C07]", 0x5C07},
      {S::of(SK::UsernameInvalid, "m"), K::InvalidArgument, "username invalid: m [E-5C08]", 0x5C08},
      {S::of(SK::FriendNotFound, "m"), K::Internal, "not found: m [E-5C09]", 0x5C09},
      {S::of(SK::OfferNotFound, "m"), K::Internal, "offer not found: m [E-5901]", 0x5901},
      {S::of(SK::OfferQuota, "m"), K::Internal, "offer quota exceeded: m [E-5902]", 0x5902},
      {S::of(SK::EscrowNotFound, "m"), K::Internal, "not found: m [E-5C0A]", 0x5C0A},
      {S::of(SK::EscrowStaleVersion, "m"), K::Internal, "recovery escrow stale version: m [E-5C0B]", 0x5C0B},
      {S::server("internal", "boom", 500), K::Internal, "server 500 (internal): boom [E-5603]", 0x5603},
      {S::server("internal", "boom", 500, 0x5608), K::Internal, "server 500 (internal): boom [E-5608]", 0x5608},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    PnError e = from_server(c.in);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.code(), c.code);
  }
  EXPECT_TRUE(from_server(S::clock_skew(-5)).display().starts_with("certificate or TLS pin invalid: "));

  // An own code without a server row: the marker is written, but the code falls back.
  PnError odd = from_server(S::server("weird", "boom", 500, 0x1C03));
  EXPECT_EQ(odd.message(), "server 500 (weird): boom [E-1C03]");
  EXPECT_EQ(odd.code(), 0x1002);
  EXPECT_EQ(error_code::strip_embedded_code(odd.display()), odd.display());
}

TEST(PnError, FromSessionError) {
  using SE = SessionError;
  using SK = SE::Kind;
  struct Case {
    SessionError in;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {SE::of(SK::Internal, "m"), K::Internal, "m"},
      {SE::of(SK::TlsCertFp, "hello"), K::Internal, "hello tlsCertFp not 32 bytes"},
      {SE::of(SK::Io, "m"), K::Io, "m"},
      {SE::of(SK::SourceChanged, "size"), K::Io, "source file changed during transfer (size)"},
      {SE::of(SK::CertInvalid, "m"), K::CertInvalid, "m"},
      {SE::of(SK::Transport, "m"), K::Transport, "m"},
      {SE::of(SK::FileVerification, "bad block"), K::TransferVerificationFailed, "bad block"},
      {SE::of(SK::UnknownDevice, "m"), K::UnknownDevice, "m"},
      {SE::of(SK::Protocol, "m"), K::Protocol, "m"},
      {SE::of(SK::NoUploadToken), K::Protocol, "no upload token for file"},
      {SE::of(SK::RosterSyncUnsupported), K::Protocol, "roster-sync not supported on a Nearby receiver"},
      {SE::of(SK::ClipboardUnsupported), K::Protocol, "shared clipboard not supported on this receiver"},
      {SE::of(SK::HelloReplay), K::Protocol,
       "session-hello replay: session_id already seen within the C.1 TTL window"},
      {SE::of(SK::NoCertKexResponder), K::Protocol, "no cert-KEX responder is armed on this receiver"},
      {SE::of(SK::FriendAclDenied), K::VerificationFailed,
       "friend session targets a device not in this friend's device ACL"},
      {SE::of(SK::DeviceRevoked), K::VerificationFailed, "device revoked on this account"},
      {SE::of(SK::BadSessionId), K::Protocol, "bad session id"},
      {SE::of(SK::NearbyHello, "x"), K::Protocol, "nearby hello: x"},
      {SE::of(SK::TooManyConsentSessions), K::Protocol, "too many in-flight Nearby consent sessions (receiver bound)"},
      {SE::of(SK::BadFileId), K::Protocol, "bad file id in progress-query"},
      {SE::of(SK::ReceiverAlreadyRunning), K::Protocol, "nearby receiver already running"},
      {SE::of(SK::NoNearbyReceiver), K::Protocol, "no running Nearby receiver to drive a BLE session"},
      {SE::of(SK::UnknownNearbySession, "abc"), K::Protocol, "unknown nearby session abc"},
      {SE::not_awaiting_consent("abc", "active"), K::Protocol, "nearby session abc is not awaiting consent (active)"},
      {SE::of(SK::SessionClaimedTwice, "abc"), K::Protocol, "nearby session abc is claimed by more than one peer"},
      {SE::of(SK::InvalidArgument, "m"), K::InvalidArgument, "m"},
      {SE::of(SK::SendCancelled), K::Transport, "send session cancelled"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    PnError e = PnError::from_session_error(c.in);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_EQ(SE::of(SK::FileVerification, "x").display(), "file verification failed: x");

  // A batch file error hands on its inner error unchanged; the index is dropped.
  SE batch = SE::batch_file(3, PnError::io("disk full"));
  EXPECT_EQ(batch.display(), "batch file 3: io error: disk full");
  EXPECT_EQ(PnError::from_session_error(batch), PnError::io("disk full"));
}

TEST(PnError, FromUnpairError) {
  using UK = UnpairError::Kind;
  const std::string id = "ab12";
  struct Case {
    UK kind;
    ErrorKind out;
    std::string message;
  } cases[] = {
      {UK::SameAccountLostState, K::Transport,
       "peer ab12 reported it lost session state (unknown-peer); it is a same-account device — retry shortly (no "
       "re-pair needed)"},
      {UK::FriendLostState, K::Transport,
       "peer ab12 reported it lost session state (unknown-peer); it is a pinned friend's device — retry shortly (no "
       "re-pair needed)"},
      {UK::TransferRunning, K::Transport,
       "peer ab12 reported it lost session state (unknown-peer) while a transfer with it is running — retry shortly "
       "(no re-pair needed)"},
      {UK::NeverPaired, K::UnknownDevice, "ab12"},
      {UK::PairingInvalid, K::Protocol, "pairing with this device is no longer valid — pair again"},
  };
  for (auto& c : cases) {
    PnError e = PnError::from_unpair_error(UnpairError{c.kind, id});
    EXPECT_EQ(e.kind(), c.out);
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_EQ((UnpairError{UK::NeverPaired, id}.display()), "never paired with device ab12");
  EXPECT_EQ((PnError::from_unpair_error(UnpairError{UK::NeverPaired, id}).display()), "unknown device: ab12");
}

}  // namespace
}  // namespace pn
