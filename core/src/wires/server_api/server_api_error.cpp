#include "wires/server_api/server_api_error.hpp"

#include <fmt/format.h>

#include "domain/error_code/error_code.hpp"

namespace pn {
namespace {

PnError with_marker(ErrorKind kind, std::string message, std::uint16_t code) {
  message += error_code::marker(code);
  return PnError(kind, std::move(message));
}

}  // namespace

PnError to_pn_error(ServerApiError err) {
  using K = ServerApiError::Kind;
  std::string& m = err.message;
  switch (err.kind) {
    case K::Transport: return with_marker(ErrorKind::Transport, std::move(m), 0x2601);
    case K::Decode: return with_marker(ErrorKind::Protocol, "server decode: " + m, 0x3601);
    case K::CertInvalid: return with_marker(ErrorKind::CertInvalid, std::move(m), 0x5701);
    case K::DeviceFieldTooLong: return with_marker(ErrorKind::InvalidArgument, std::move(m), 0x5C01);
    case K::DeviceLimit: return with_marker(ErrorKind::InvalidArgument, "device limit: " + m, 0x5C02);
    case K::UnknownAccount: return with_marker(ErrorKind::Internal, "unknown account: " + m, 0x5C03);
    case K::DeviceRevoked: return with_marker(ErrorKind::CertInvalid, "device revoked: " + m, 0x5704);
    case K::AuthFailed: return with_marker(ErrorKind::CertInvalid, std::move(m), 0x5702);
    case K::RateLimited:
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
    case K::EscrowNotFound: return with_marker(ErrorKind::Internal, "not found: " + m, 0x5C0A);
    case K::EscrowStaleVersion:
      return with_marker(ErrorKind::Internal, "recovery escrow stale version: " + m, err.own_code.value_or(0x5C0B));
    case K::Server:
      return with_marker(ErrorKind::Internal, fmt::format("server {} ({}): {}", err.http_status, err.server_code, m),
                         err.own_code.value_or(0x5603));
  }
  return PnError::internal(std::move(m));
}

}  // namespace pn
