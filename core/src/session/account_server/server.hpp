#pragma once
// The account server as the session's verbs reach it for the roster and the
// field sync (the roster seam): the account services answer it over the
// account server's self-healing client, an open may be given another.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn {

struct VerifiedDevice {
  std::string device_id;
  std::string name;
  std::string type;
};
struct VerifiedRevocation {
  std::string account_id;
  std::string device_id;
  std::int64_t revoked_at = 0;
  std::uint64_t roster_version = 0;
};
struct RosterHandle {
  std::string value;
  std::string kind;  // "email", "username", ...
  bool primary = false;
};
// The account roster after every certificate and revocation was checked
// under the account key (those that failed are left out).
struct VerifiedRoster {
  std::uint64_t version = 0;
  std::vector<VerifiedDevice> devices;
  std::vector<VerifiedRevocation> revocations;
  std::vector<RosterHandle> handles;
};

// A synced account field as the field sync leaves it: who wrote it and its value.
struct SyncedField {
  std::string writer;
  nlohmann::json value;
};
using SyncedFieldMap = std::map<std::string, SyncedField>;

struct DeviceCredentials {
  std::string device_id;
  crypto::SecretKey32 signing_seed;
};

template <class T>
using ServerResult = std::expected<T, ServerApiError>;

class AccountServer {
 public:
  virtual ~AccountServer() = default;
  // Validates the configured base address (https://, or http:// to a
  // loopback host): the error of a bad one.
  virtual Status check_client() = 0;
  virtual boost::asio::awaitable<ServerResult<VerifiedRoster>> fetch_verified_roster(
      DeviceCredentials credentials, std::array<std::uint8_t, 32> account_pub) = 0;
  // One field-sync pass: pushes what the map holds, leaves the account's
  // synced fields (opened with the key material) in it.
  virtual boost::asio::awaitable<ServerResult<SyncedFieldMap>> field_sync_pass(
      std::string device_id, std::string account_id, crypto::SecretKey32 key_material, SyncedFieldMap fields,
      std::int64_t now_s) = 0;
};

}  // namespace pn
