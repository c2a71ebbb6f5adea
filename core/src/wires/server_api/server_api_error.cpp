/*
 * Turns a ServerApiError into its three outward forms: a display line, a numeric catalogue code,
 * and a PnError whose message carries that code as a marker. Each form is its own switch over the
 * same kinds, so a kind's code stands both in catalogue_code() and in to_pn_error(), and the two
 * must change together. The wording of display() and to_pn_error() differs for several kinds, so
 * text from one cannot be matched against the other. Where a kind accepts own_code, that value
 * replaces the fixed code in both places.
 */
#include "wires/server_api/server_api_error.hpp"

#include <fmt/format.h>

#include "domain/error_code/error_code.hpp"

namespace pn {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// newly added kind. The return after it is reached only by a value outside the enumeration, and
// then shows the bare message.
std::string ServerApiError::display() const {
  const std::string& m = message;
  switch (kind) {
    case Kind::Transport: return "server transport error: " + m;
    case Kind::Decode: return "server response decode error: " + m;
    case Kind::CertInvalid: return "server rejected certificate: " + m;
    case Kind::DeviceFieldTooLong: return "device field too long: " + m;
    case Kind::DeviceLimit: return "device limit reached for plan: " + m;
    case Kind::UnknownAccount: return "unknown account: " + m;
    case Kind::DeviceRevoked: return "device revoked: " + m;
    case Kind::AuthFailed: return "server authentication failed: " + m;
    case Kind::RateLimited: return "rate limited: " + m;
    case Kind::OtpExpired: return "otp expired: " + m;
    case Kind::OtpBadCode: return "otp bad code: " + m;
    case Kind::HandleNotFound: return "handle not verified: " + m;
    case Kind::BadRequest: return "bad request: " + m;
    // Built from server_epoch alone: clock_skew() leaves the message empty, so there is no text to
    // append.
    case Kind::ClockSkew:
      return fmt::format("server clock skew (server epoch {}); retry with corrected ts", server_epoch);
    case Kind::QuotaItemTooLarge: return "mailbox quota: item too large: " + m;
    case Kind::QuotaExceeded: return "mailbox quota: pending total exceeded: " + m;
    case Kind::QuotaBandwidth: return "mailbox quota: bandwidth exhausted: " + m;
    case Kind::Expired: return "mailbox item expired: " + m;
    case Kind::ItemNotFound: return "mailbox item not found: " + m;
    case Kind::ItemNotReady: return "mailbox item not ready: " + m;
    case Kind::ItemClaimed: return "mailbox item claimed by another device: " + m;
    case Kind::UsernameTaken: return "username taken: " + m;
    case Kind::UsernameInvalid: return "username invalid: " + m;
    case Kind::FriendNotFound: return "not found: " + m;
    case Kind::OfferNotFound: return "offer not found: " + m;
    case Kind::OfferQuota: return "offer quota exceeded: " + m;
    case Kind::EscrowNotFound: return "recovery escrow not found: " + m;
    case Kind::EscrowStaleVersion: return "recovery escrow stale version: " + m;
    // Status 503, code "busy" and message "try later" give "server error 503 (busy): try later".
    case Kind::Server: return fmt::format("server error {} ({}): {}", http_status, server_code, m);
  }
  return m;
}

// Must agree with the literal codes in to_pn_error(), which does not call this method.
std::uint16_t ServerApiError::catalogue_code() const {
  switch (kind) {
    case Kind::Transport: return 0x2601;
    case Kind::Decode: return 0x3601;
    case Kind::CertInvalid: return 0x5701;
    case Kind::DeviceFieldTooLong: return 0x5C01;
    case Kind::DeviceLimit: return 0x5C02;
    case Kind::UnknownAccount: return 0x5C03;
    case Kind::DeviceRevoked: return 0x5704;
    case Kind::AuthFailed: return 0x5702;
    case Kind::RateLimited: return 0x5601;
    case Kind::OtpExpired: return 0x5C04;
    case Kind::OtpBadCode: return 0x5C05;
    case Kind::HandleNotFound: return 0x5C06;
    case Kind::BadRequest: return 0x5602;
    case Kind::ClockSkew: return 0x5703;
    case Kind::QuotaItemTooLarge: return 0x5501;
    case Kind::QuotaExceeded: return 0x5502;
    case Kind::QuotaBandwidth: return 0x5503;
    case Kind::Expired: return 0x5504;
    case Kind::ItemNotFound: return 0x5505;
    case Kind::ItemNotReady: return 0x5506;
    case Kind::ItemClaimed: return 0x5507;
    case Kind::UsernameTaken: return 0x5C07;
    case Kind::UsernameInvalid: return 0x5C08;
    // The code the server named wins: own_code 0x5C0A is returned as it is, and 0x5C09 only when
    // own_code is empty.
    case Kind::FriendNotFound: return own_code.value_or(0x5C09);
    case Kind::OfferNotFound: return 0x5901;
    case Kind::OfferQuota: return 0x5902;
    case Kind::EscrowNotFound: return 0x5C0A;
    case Kind::EscrowStaleVersion: return own_code.value_or(0x5C0B);
    case Kind::Server: return own_code.value_or(0x5603);
  }
  // A value outside the enumeration shares the code of a Server error that has no own_code.
  return 0x5603;
}

namespace {

// Appends the marker after the text, so a caller's prefix stays at the front of the message. The
// string is taken by value, which lets the callers move theirs in.
PnError with_marker(ErrorKind kind, std::string message, std::uint16_t code) {
  message += error_code::marker(code);
  return PnError(kind, std::move(message));
}

}  // namespace

// Takes the error by value because several cases move the message out through `m`. Each case
// returns at once, so a moved-from message is never read again.
PnError to_pn_error(ServerApiError err) {
  using K = ServerApiError::Kind;
  std::string& m = err.message;
  switch (err.kind) {
    // The message passes without the prefix display() puts before it; the error kind and the
    // marker tell what failed.
    case K::Transport: return with_marker(ErrorKind::Transport, std::move(m), 0x2601);
    case K::Decode: return with_marker(ErrorKind::Protocol, "server decode: " + m, 0x3601);
    case K::CertInvalid: return with_marker(ErrorKind::CertInvalid, std::move(m), 0x5701);
    case K::DeviceFieldTooLong: return with_marker(ErrorKind::InvalidArgument, std::move(m), 0x5C01);
    case K::DeviceLimit: return with_marker(ErrorKind::InvalidArgument, "device limit: " + m, 0x5C02);
    case K::UnknownAccount: return with_marker(ErrorKind::Internal, "unknown account: " + m, 0x5C03);
    // A revoked device, failed authentication and clock skew all map to ErrorKind::CertInvalid,
    // like a rejected certificate. Code that must tell them apart needs the marker, not the kind.
    case K::DeviceRevoked: return with_marker(ErrorKind::CertInvalid, "device revoked: " + m, 0x5704);
    case K::AuthFailed: return with_marker(ErrorKind::CertInvalid, std::move(m), 0x5702);
    case K::RateLimited:
      // The wait survives only inside the text: 30 seconds and "slow down" give "rate limited:
      // retry in 30s: slow down". A present value of 0 also takes this branch.
      if (err.retry_after_secs)
        return with_marker(ErrorKind::Internal, fmt::format("rate limited: retry in {}s: {}", *err.retry_after_secs, m),
                           0x5601);
      return with_marker(ErrorKind::Internal, "rate limited: " + m, 0x5601);
    case K::OtpExpired: return with_marker(ErrorKind::InvalidArgument, "otp expired: " + m, 0x5C04);
    case K::OtpBadCode: return with_marker(ErrorKind::InvalidArgument, "otp bad code: " + m, 0x5C05);
    case K::HandleNotFound: return with_marker(ErrorKind::Internal, "handle not verified: " + m, 0x5C06);
    case K::BadRequest: return with_marker(ErrorKind::InvalidArgument, std::move(m), 0x5602);
    case K::ClockSkew:
      return with_marker(ErrorKind::CertInvalid, fmt::format("server clock skew (server epoch {})", err.server_epoch),
                         0x5703);
    // The three quota kinds share one prefix here, where display() words each differently, so only
    // the code and the server's own message separate them.
    case K::QuotaItemTooLarge: return with_marker(ErrorKind::Internal, "mailbox quota: " + m, 0x5501);
    case K::QuotaExceeded: return with_marker(ErrorKind::Internal, "mailbox quota: " + m, 0x5502);
    case K::QuotaBandwidth: return with_marker(ErrorKind::Internal, "mailbox quota: " + m, 0x5503);
    case K::Expired: return with_marker(ErrorKind::Internal, "mailbox item expired: " + m, 0x5504);
    case K::ItemNotFound: return with_marker(ErrorKind::Internal, "mailbox item not found: " + m, 0x5505);
    case K::ItemNotReady: return with_marker(ErrorKind::Internal, "mailbox item not ready: " + m, 0x5506);
    case K::ItemClaimed:
      return with_marker(ErrorKind::Internal, "mailbox item claimed by another device: " + m, 0x5507);
    case K::UsernameTaken: return with_marker(ErrorKind::InvalidArgument, "username taken: " + m, 0x5C07);
    case K::UsernameInvalid: return with_marker(ErrorKind::InvalidArgument, "username invalid: " + m, 0x5C08);
    case K::FriendNotFound: return with_marker(ErrorKind::Internal, "not found: " + m, err.own_code.value_or(0x5C09));
    case K::OfferNotFound: return with_marker(ErrorKind::Internal, "offer not found: " + m, 0x5901);
    case K::OfferQuota: return with_marker(ErrorKind::Internal, "offer quota exceeded: " + m, 0x5902);
    // Uses the same "not found: " prefix as FriendNotFound; display() is the one that names the
    // escrow.
    case K::EscrowNotFound: return with_marker(ErrorKind::Internal, "not found: " + m, 0x5C0A);
    case K::EscrowStaleVersion:
      return with_marker(ErrorKind::Internal, "recovery escrow stale version: " + m, err.own_code.value_or(0x5C0B));
    case K::Server:
      // Reads "server 503 (busy): ...", without the word "error" that display() has.
      return with_marker(ErrorKind::Internal, fmt::format("server {} ({}): {}", err.http_status, err.server_code, m),
                         err.own_code.value_or(0x5603));
  }
  // Reached only by a value outside the enumeration, and the one path that adds no marker.
  return PnError::internal(std::move(m));
}


}  // namespace pn
