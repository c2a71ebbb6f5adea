#pragma once
// The friend graph's requests as this device builds them, and what it
// checks of the answers: the target of a friend request, the signed bodies
// and path requests, the account key a listing serves (it must hash to the
// requested id) and the device keys of a friend's listing that count.
// Nothing here sends anything.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/crypto/primitives.hpp"
#include "services/friends/service_error.hpp"
#include "wires/server_api/http.hpp"
#include "wires/server_api/ops_friend_keys.hpp"

namespace pn::friends {

inline constexpr std::string_view kRequestPath = "/api/v1/friends/request";
inline constexpr std::string_view kRespondPath = "/api/v1/friends/respond";
inline constexpr std::string_view kBlocksPath = "/api/v1/blocks";
inline constexpr std::string_view kFriendsPath = "/api/v1/friends";
inline constexpr std::string_view kRequestsPath = "/api/v1/friends/requests";
inline constexpr std::string_view kKeysPattern = "/api/v1/friends/{}/keys";
inline constexpr std::string_view kAclPattern = "/api/v1/friends/{}/device-acl";
inline constexpr std::string_view kFriendPattern = "/api/v1/friends/{}";
inline constexpr std::string_view kBlockPattern = "/api/v1/blocks/{}";

// Who signs a request: this account's id, this device's id and seed.
struct Signer {
  std::string account_id;
  std::string device_id;
  std::span<const std::uint8_t, 32> seed;
};

// What a friend request names: an account id (64 hex digits in either
// case, lower-cased) or a user name for the directory.
struct FriendTarget {
  bool account = false;
  std::string text;
};
// White space trimmed, one leading "@" removed, trimmed again.
FriendTarget friend_target(std::string_view input);

// The operation's members with `device_id` and `ts`, signed over method,
// path and the body's digest; `sig` added. An unfillable path signs an
// empty path: the request is refused at its segment check before it goes.
nlohmann::json signed_body(nlohmann::json members, const Signer& signer, std::string_view method,
                           std::string_view path, std::int64_t ts);
// The signed headers of a GET or DELETE of the path (its pattern filled
// with `segment` when it has a "{}").
server_api::SignedHeaders signed_path(const Signer& signer, std::string_view method, std::string_view pattern,
                                      std::string_view segment, std::int64_t ts);

// The served `account_pubkey` decoded and checked against the requested
// id: FriendKeyDecode "account_pubkey is not base64" / "account_pubkey
// must be 32 bytes", then PubkeyMismatch.
ServiceResult<crypto::PublicKey32> served_account_key(std::string_view account_id, std::string_view pubkey_b64);

// One usable device of a friend: its id, X25519 key and roster details.
struct FriendDeviceKey {
  std::string device_id;
  std::array<std::uint8_t, 32> x25519{};
  std::string name;
  std::string type;
  crypto::PublicKey32 device_pub{};
  friend bool operator==(const FriendDeviceKey&, const FriendDeviceKey&) = default;
};

// The listing checked against the pinned key: the served key first (decode,
// then its hash), then PinMismatch for any other key than the pinned one.
// The devices whose certificate verifies under the key, less those a
// verified revocation names, each with its "x25519.<id>" field when that is
// a string of standard base64 for 32 bytes, in the order of the fields.
ServiceResult<std::vector<FriendDeviceKey>> usable_device_keys(std::string_view account_id,
                                                              const crypto::PublicKey32& pinned,
                                                              const server_api::KeysResp& keys);

}  // namespace pn::friends
