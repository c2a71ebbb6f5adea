#pragma once
// The account server client's error value: every failure of a server call,
// one kind each, with its fixed Display text and catalogue code.

#include <cstdint>
#include <optional>
#include <string>

#include "domain/pn_error.hpp"

namespace pn {

struct ServerApiError {
  enum class Kind : std::uint8_t {
    Transport,
    Decode,
    CertInvalid,
    DeviceFieldTooLong,
    DeviceLimit,
    UnknownAccount,
    DeviceRevoked,
    AuthFailed,
    RateLimited,
    OtpExpired,
    OtpBadCode,
    HandleNotFound,
    BadRequest,
    ClockSkew,
    QuotaItemTooLarge,
    QuotaExceeded,
    QuotaBandwidth,
    Expired,
    ItemNotFound,
    ItemNotReady,
    ItemClaimed,
    UsernameTaken,
    UsernameInvalid,
    FriendNotFound,
    OfferNotFound,
    OfferQuota,
    EscrowNotFound,
    EscrowStaleVersion,
    Server,
  };

  Kind kind = Kind::Transport;
  std::string message;
  // RateLimited: seconds the server asked us to wait.
  std::optional<std::uint32_t> retry_after_secs;
  // ClockSkew: the server's epoch.
  std::int64_t server_epoch = 0;
  // Server: the server's code text and HTTP status.
  std::string server_code;
  std::uint16_t http_status = 0;
  // FriendNotFound, EscrowStaleVersion, Server: the catalogue code the server named, when known.
  std::optional<std::uint16_t> own_code;

  // "server transport error: {}", "rate limited: {}", "server error {} ({}): {}", ...
  std::string display() const;
  // The kind's catalogue code; the kept server code where the kind keeps one.
  std::uint16_t catalogue_code() const;

  static ServerApiError of(Kind k, std::string msg) {
    ServerApiError e;
    e.kind = k;
    e.message = std::move(msg);
    return e;
  }
  static ServerApiError rate_limited(std::string msg, std::optional<std::uint32_t> wait) {
    auto e = of(Kind::RateLimited, std::move(msg));
    e.retry_after_secs = wait;
    return e;
  }
  static ServerApiError clock_skew(std::int64_t epoch) {
    ServerApiError e;
    e.kind = Kind::ClockSkew;
    e.server_epoch = epoch;
    return e;
  }
  static ServerApiError server(std::string code, std::string msg, std::uint16_t status,
                               std::optional<std::uint16_t> own = std::nullopt) {
    auto e = of(Kind::Server, std::move(msg));
    e.server_code = std::move(code);
    e.http_status = status;
    e.own_code = own;
    return e;
  }
};

// The client's failure as the core's error, with the catalogue code as its
// marker; the client's callers map at this boundary.
PnError to_pn_error(ServerApiError err);

}  // namespace pn
