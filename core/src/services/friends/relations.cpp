/*
 * Builds and signs friend requests and filters what the server answers. Body requests sign a
 * digest of their members, while path requests sign an empty digest and the filled path. For
 * answers, the served account key must first hash to the requested id; a device listing must then
 * match the pinned key, and only after that are its revocations, certificates and X25519 fields
 * read, in that order.
 */
#include "services/friends/relations.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"
#include "wires/server_api/paths.hpp"

namespace pn::friends {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The offset past the leading white space (Unicode's White_Space).
std::size_t skip_space(std::string_view s) {
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s.data(), i, n, c);
    // U8_NEXT yields a negative value for ill-formed UTF-8; that counts as text, so trimming stops
    // there and leaves the bytes in place.
    if (c < 0 || !u_isUWhiteSpace(c)) return static_cast<std::size_t>(at);
  }
  return s.size();
}

// The length without the trailing white space.
std::size_t trim_end(std::string_view s) {
  std::int32_t end = static_cast<std::int32_t>(s.size());
  while (end > 0) {
    std::int32_t at = end;
    UChar32 c = 0;
    U8_PREV(s.data(), 0, at, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return static_cast<std::size_t>(end);
    // U8_PREV has moved `at` back to the start of the space just read, so a multi-byte space is
    // dropped whole.
    end = at;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  // The front goes first, because the length from trim_end must refer to the already shortened
  // view.
  s.remove_prefix(skip_space(s));
  return s.substr(0, trim_end(s));
}

// A pattern without "{}" comes back unchanged and the segment is ignored. With kFriendPattern and
// "ab" the result is "/api/v1/friends/ab"; a failed fill gives an empty string.
std::string fill(std::string_view pattern, std::string_view segment) {
  if (pattern.find("{}") == std::string_view::npos) return std::string(pattern);
  auto p = server_api::fill_path(pattern, {segment});
  return p ? *p : std::string();
}

}  // namespace

FriendTarget friend_target(std::string_view input) {
  std::string_view s = trim(input);
  if (s.starts_with('@')) s.remove_prefix(1);
  // The second trim covers space after the sign: "@ ana " becomes "@ ana", then " ana", then
  // "ana", which is not 64 hex digits and so goes out as a user name.
  s = trim(s);
  if (s.size() == 64 && std::all_of(s.begin(), s.end(), is_hex)) {
    std::string id(s);
    for (char& c : id)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return {true, std::move(id)};
  }
  return {false, std::string(s)};
}

nlohmann::json signed_body(nlohmann::json members, const Signer& signer, std::string_view method,
                           std::string_view path, std::int64_t ts) {
  // Both members must be in place before the digest is taken, since the signature covers them;
  // `sig` is added last and is not part of its own digest.
  members["device_id"] = signer.device_id;
  members["ts"] = ts;
  const std::string digest = crypto::contract_digest_hex(nlohmann::ordered_json(members));
  const std::string message = server_contract::request_signing_message(signer.account_id, digest, method, path, ts);
  members["sig"] = server_contract::sign_base64(crypto::as_bytes(message), signer.seed);
  return members;
}

server_api::SignedHeaders signed_path(const Signer& signer, std::string_view method, std::string_view pattern,
                                      std::string_view segment, std::int64_t ts) {
  const std::string message =
      server_contract::request_signing_message(signer.account_id, "", method, fill(pattern, segment), ts);
  return {signer.device_id, server_contract::sign_base64(crypto::as_bytes(message), signer.seed), ts};
}

ServiceResult<crypto::PublicKey32> served_account_key(std::string_view account_id, std::string_view pubkey_b64) {
  auto bytes = encoding::base64_decode(pubkey_b64);
  if (!bytes) return refuse(ServiceError::key_decode("account_pubkey is not base64"));
  // The size check also guards the copy below, which writes into a fixed 32-byte array.
  if (bytes->size() != 32) return refuse(ServiceError::key_decode("account_pubkey must be 32 bytes"));
  crypto::PublicKey32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  const std::string got = encoding::to_hex(crypto::sha256(key));
  if (got != account_id) return refuse(ServiceError::pubkey_mismatch(std::string(account_id), got));
  return key;
}

ServiceResult<std::vector<FriendDeviceKey>> usable_device_keys(std::string_view account_id,
                                                              const crypto::PublicKey32& pinned,
                                                              const server_api::KeysResp& keys) {
  auto served = served_account_key(account_id, keys.account_pubkey);
  if (!served) return std::unexpected(std::move(served.error()));
  if (*served != pinned) return refuse(ServiceError::pin_mismatch(std::string(account_id)));
  // Gathered before the certificates are read, so a revocation counts wherever it stands in the
  // listing. One that does not verify is ignored and revokes nothing.
  std::set<std::string> revoked;
  for (const auto& r : keys.revocations)
    if (server_contract::verify_revocation(r, *served)) revoked.insert(r.payload.device_id);
  std::map<std::string, server_contract::DeviceKeyEntry> usable;
  for (const auto& cert : keys.devices) {
    if (!server_contract::verify_device_cert(cert, *served)) continue;
    auto entry = server_contract::cert_device_key(cert);
    if (!entry || revoked.contains(entry->device_id)) continue;
    // emplace keeps the first verified certificate for a device id; later ones for the same id
    // change nothing.
    usable.emplace(entry->device_id, std::move(*entry));
  }
  constexpr std::string_view kFieldPrefix = "x25519.";
  std::vector<FriendDeviceKey> out;
  std::set<std::string> taken;
  for (const auto& f : keys.x25519_fields) {
    if (!f.field.starts_with(kFieldPrefix) || !f.value.is_string()) continue;
    const std::string id = f.field.substr(kFieldPrefix.size());
    auto found = usable.find(id);
    // One key per device: a second field for it is the server's repetition.
    if (found == usable.end() || taken.contains(id)) continue;
    const auto* device = &found->second;
    auto raw = encoding::base64_decode(f.value.get_ref<const std::string&>());
    if (!raw || raw->size() != 32) continue;
    // Marked only once the key has decoded to 32 bytes, so a malformed field does not shut out a
    // later good one for the same device.
    taken.insert(id);
    FriendDeviceKey k;
    k.device_id = id;
    std::copy(raw->begin(), raw->end(), k.x25519.begin());
    k.name = device->name;
    k.type = device->type;
    k.device_pub = device->device_pub;
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace pn::friends
