/*
 * Gives each ErrorKind its name, display text and numeric code from one table, and turns session
 * and unpair errors into PnError. A conversion usually builds the source error's full text first
 * and stores it as the message; display() then wraps that message in the kind's pattern. The
 * exceptions are the cases where this would repeat a prefix or lose an inner error's kind.
 */
#include "domain/pn_error.hpp"

#include <array>

#include "domain/error_code/error_code.hpp"
#include "domain/session_error.hpp"

namespace pn {
namespace {

struct KindRow {
  std::string_view name;
  std::string_view display;  // "{}" marks the message
  std::uint16_t code;
  // When set, code() searches the message first and falls back to the code above.
  bool marker;  // the code may come from a marker in the message
};

// Indexed by ErrorKind, so rows keep the enum's order. Several kinds share the text "transport
// error: {}" and differ just in name and code, for example PeerNotReachable with 0x2002 and
// ControlLinkLost with 0x2005.
constexpr std::array<KindRow, kErrorKindCount> kKinds{{
    {"NoAccount", "no account provisioned on this device", 0x1C01, false},
    {"AccountExists", "an account is already provisioned on this device", 0x1C02, false},
    {"InvalidArgument", "invalid argument: {}", 0x1001, true},
    {"UnknownDevice", "unknown device: {}", 0x1C03, false},
    {"CertInvalid", "certificate or TLS pin invalid: {}", 0x1701, true},
    {"VerificationFailed", "verification failed: {}", 0x1702, false},
    {"Transport", "transport error: {}", 0x2001, true},
    {"Protocol", "protocol error: {}", 0x3001, true},
    {"Keystore", "keystore error: {}", 0x1801, false},
    {"Cancelled", "operation cancelled", 0, false},
    {"Io", "io error: {}", 0x1802, false},
    {"Internal", "internal error: {}", 0x1002, true},
    {"NoRadioAvailable", "no radio available: {}", 0x4001, false},
    {"BluetoothAdvertiserStuck", "bluetooth advertiser stuck: {}", 0x4A01, false},
    {"TransferVerificationFailed", "file verification failed: {}", 0x1901, false},
    {"PeerNotReachable", "transport error: {}", 0x2002, false},
    {"PeerNoApplicableRung", "transport error: {}", 0x2003, false},
    {"NoLiveBleControlWire", "transport error: {}", 0x2A01, false},
    {"BleLinkOpenFailed", "transport error: {}", 0x2A02, false},
    {"PathDecisionTimedOut", "transport error: {}", 0x2004, false},
    {"ControlLinkLost", "transport error: {}", 0x2005, false},
    {"RelayPeerOffline", "transport error: {}", 0x2602, false},
    {"DeviceOffline", "transport error: {}", 0x4002, false},
}};

const KindRow& row(ErrorKind k) { return kKinds[static_cast<std::size_t>(k)]; }

// Replaces the first "{}" and copies the message as it is, so braces inside it have no effect. For
// "io error: {}" and "disk full", at is 10 and the result is "io error: disk full".
std::string fill(std::string_view pattern, std::string_view message) {
  const auto at = pattern.find("{}");
  if (at == std::string_view::npos) return std::string(pattern);
  std::string out;
  out.reserve(pattern.size() + message.size());
  out.append(pattern.substr(0, at)).append(message).append(pattern.substr(at + 2));
  return out;
}

}  // namespace

std::string_view kind_name(ErrorKind kind) { return row(kind).name; }

// Has to agree with the table: these are the three kinds whose display text has no "{}".
bool kind_has_message(ErrorKind kind) {
  return kind != ErrorKind::NoAccount && kind != ErrorKind::AccountExists && kind != ErrorKind::Cancelled;
}

PnError::PnError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {
  // Dropping the text keeps equality sound: two Cancelled errors compare equal whatever message
  // they were built with.
  if (!kind_has_message(kind_)) message_.clear();
}

std::string PnError::display() const { return fill(row(kind_).display, message_); }

std::uint16_t PnError::code() const {
  const KindRow& r = row(kind_);
  if (r.marker) {
    // A code found in the message wins over everything below, including the declined-transfer
    // rule.
    if (auto c = error_code::embedded_code(message_)) return *c;
  }
  if (kind_ == ErrorKind::Transport) {
    // Without an embedded code, "the transfer was declined: busy" yields 0, while "timeout" yields
    // 0x2001.
    return message_.starts_with(kDeclinedPrefix) ? 0 : r.code;
  }
  return r.code;
}

std::string SessionError::display() const {
  switch (kind) {
    case Kind::Internal:
    case Kind::Io:
    case Kind::CertInvalid:
    case Kind::Transport:
    case Kind::UnknownDevice:
    case Kind::Protocol:
    // These kinds carry their whole wording in text, so nothing is added here.
    case Kind::InvalidArgument: return text;
    case Kind::TlsCertFp: return text + " tlsCertFp not 32 bytes";
    case Kind::SourceChanged: return "source file changed during transfer (" + text + ")";
    case Kind::FileVerification: return "file verification failed: " + text;
    case Kind::NoUploadToken: return "no upload token for file";
    case Kind::RosterSyncUnsupported: return "roster-sync not supported on a Nearby receiver";
    case Kind::ClipboardUnsupported: return "shared clipboard not supported on this receiver";
    case Kind::HelloReplay: return "session-hello replay: session_id already seen within the C.1 TTL window";
    case Kind::NoCertKexResponder: return "no cert-KEX responder is armed on this receiver";
    case Kind::FriendAclDenied: return "friend session targets a device not in this friend's device ACL";
    case Kind::DeviceRevoked: return "device revoked on this account";
    case Kind::BadSessionId: return "bad session id";
    case Kind::NearbyHello: return "nearby hello: " + text;
    case Kind::TooManyConsentSessions: return "too many in-flight Nearby consent sessions (receiver bound)";
    case Kind::BadFileId: return "bad file id in progress-query";
    case Kind::ReceiverAlreadyRunning: return "nearby receiver already running";
    case Kind::NoNearbyReceiver: return "no running Nearby receiver to drive a BLE session";
    case Kind::UnknownNearbySession: return "unknown nearby session " + text;
    case Kind::NotAwaitingConsent: return fmt::format("nearby session {} is not awaiting consent ({})", text, state);
    case Kind::SessionClaimedTwice: return fmt::format("nearby session {} is claimed by more than one peer", text);
    case Kind::BatchFile:
      // The inner error's display keeps its own prefix: file_index 3 with an Io error "disk full"
      // reads "batch file 3: io error: disk full". With no inner error the part after the colon is
      // empty.
      return fmt::format("batch file {}: {}", file_index, inner ? inner->display() : std::string());
    case Kind::SendCancelled: return "send session cancelled";
  }
  // Reached just for a value outside the enum. Leaving out a default lets compilers warn when a
  // new kind has no case.
  return text;
}

// Takes the error by value so that its text can be moved out. The kind chosen here also decides
// the code the caller sees.
PnError PnError::from_session_error(SessionError err) {
  using K = SessionError::Kind;
  switch (err.kind) {
    case K::Internal:
    case K::TlsCertFp: return PnError::internal(err.display());
    case K::Io:
    case K::SourceChanged: return PnError::io(err.display());
    case K::CertInvalid: return PnError::cert_invalid(err.display());
    case K::Transport:
    // A cancelled send session becomes a Transport error, not ErrorKind::Cancelled, so its text
    // survives; Cancelled would discard the message.
    case K::SendCancelled: return PnError::transport(err.display());
    // Passes the raw text because this kind's pattern already starts with "file verification
    // failed: "; display() would put that prefix in twice.
    case K::FileVerification: return PnError(ErrorKind::TransferVerificationFailed, std::move(err.text));
    case K::UnknownDevice: return PnError::unknown_device(err.display());
    case K::FriendAclDenied:
    case K::DeviceRevoked: return PnError::verification_failed(err.display());
    case K::InvalidArgument: return PnError::invalid_argument(err.display());
    case K::BatchFile:
      // The inner error is returned unchanged, so an Io failure in one file keeps its kind and its
      // code 0x1802. The file index is not part of the result.
      if (err.inner) return *err.inner;
      return PnError::internal(err.display());
    case K::Protocol:
    case K::NoUploadToken:
    case K::RosterSyncUnsupported:
    case K::ClipboardUnsupported:
    case K::HelloReplay:
    case K::NoCertKexResponder:
    case K::BadSessionId:
    case K::NearbyHello:
    case K::TooManyConsentSessions:
    case K::BadFileId:
    case K::ReceiverAlreadyRunning:
    case K::NoNearbyReceiver:
    case K::UnknownNearbySession:
    case K::NotAwaitingConsent:
    case K::SessionClaimedTwice: return PnError::protocol(err.display());
  }
  return PnError::internal(err.display());
}

// The first three texts tell the user to retry without pairing again; PairingInvalid is the one
// that asks for a new pairing.
std::string UnpairError::display() const {
  switch (kind) {
    case Kind::SameAccountLostState:
      return fmt::format(
          "peer {} reported it lost session state (unknown-peer); it is a same-account device — retry shortly (no "
          "re-pair needed)",
          device_id);
    case Kind::FriendLostState:
      return fmt::format(
          "peer {} reported it lost session state (unknown-peer); it is a pinned friend's device — retry shortly "
          "(no re-pair needed)",
          device_id);
    case Kind::TransferRunning:
      return fmt::format(
          "peer {} reported it lost session state (unknown-peer) while a transfer with it is running — retry "
          "shortly (no re-pair needed)",
          device_id);
    case Kind::NeverPaired: return fmt::format("never paired with device {}", device_id);
    case Kind::PairingInvalid: return "pairing with this device is no longer valid — pair again";
  }
  return {};
}

// NeverPaired hands over the bare device id, which displays as "unknown device: " plus the id.
PnError PnError::from_unpair_error(UnpairError err) {
  switch (err.kind) {
    case UnpairError::Kind::NeverPaired: return PnError::unknown_device(std::move(err.device_id));
    case UnpairError::Kind::PairingInvalid: return PnError::protocol(err.display());
    // Covers the two lost-state kinds and TransferRunning, whose retry advice is kept as the
    // Transport message.
    default: return PnError::transport(err.display());
  }
}

}  // namespace pn
