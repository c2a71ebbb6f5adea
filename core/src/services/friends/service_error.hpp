#pragma once
// The error of the friend operations: a server failure as the client gave
// it, or one of the friend graph's own refusals, each with its Display text
// and its conversion to the core's error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "domain/pn_error.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn::friends {

// The catalogue code of the server's miss on the friend graph: it no longer
// holds the friendship (or never did). An error carrying it says so, and a
// send refused with it must not fall back on the devices known here.
inline constexpr std::uint16_t kFriendNotFoundCode = 0x5C09;
inline bool friendship_unlisted(const PnError& e) { return e.code() == kFriendNotFoundCode; }

struct ServiceError {
  enum class Kind : std::uint8_t { Server, PinMismatch, NotAFriend, PubkeyMismatch, FriendKeyDecode, ContactStoreFull };

  Kind kind = Kind::Server;
  ServerApiError server;  // Server
  std::string account;    // PinMismatch, NotAFriend, PubkeyMismatch (the requested id)
  std::string detail;     // PubkeyMismatch: the id the served key hashes to; FriendKeyDecode: the fault
  std::size_t max = 0;    // ContactStoreFull

  static ServiceError of_server(ServerApiError e) {
    ServiceError s;
    s.server = std::move(e);
    return s;
  }
  static ServiceError pin_mismatch(std::string account) { return {Kind::PinMismatch, {}, std::move(account), {}, 0}; }
  static ServiceError not_a_friend(std::string account) { return {Kind::NotAFriend, {}, std::move(account), {}, 0}; }
  static ServiceError pubkey_mismatch(std::string requested, std::string got) {
    return {Kind::PubkeyMismatch, {}, std::move(requested), std::move(got), 0};
  }
  static ServiceError key_decode(std::string what) { return {Kind::FriendKeyDecode, {}, {}, std::move(what), 0}; }
  static ServiceError store_full(std::size_t max) { return {Kind::ContactStoreFull, {}, {}, {}, max}; }

  // "pin mismatch for account {}: refusing to re-pin friend identity", ...
  std::string display() const;
  // A server failure as the client's conversion makes it (with its code
  // marker); the refusals as CertInvalid, InvalidArgument or Protocol.
  PnError to_pn_error() const;
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

inline std::unexpected<ServiceError> refuse(ServiceError e) { return std::unexpected<ServiceError>(std::move(e)); }

}  // namespace pn::friends
