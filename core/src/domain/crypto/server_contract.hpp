#pragma once
// The bytes the device and the account server both sign: canonical JSON
// (compact, object members in ascending byte order of their keys) and the
// signed request message with its base64 Ed25519 signature.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pn::server_contract {

// A quotation mark, the text with the contract's escapes, a quotation mark.
void write_json_string(std::string_view text, std::string& out);

// Appends the canonical form of the value. Cannot fail.
void canonical_json(const nlohmann::json& value, std::string& out);
void canonical_json(const nlohmann::ordered_json& value, std::string& out);

// {"account_id","body_sha256","method","path","ts","v":1} in canonical form.
std::string request_signing_message(std::string_view account_id, std::string_view body_digest,
                                    std::string_view method, std::string_view path, std::int64_t ts);

// The pure Ed25519 signature of the message under the seed's key pair, in
// standard padded base64 (88 characters).
std::string sign_base64(std::span<const std::uint8_t> message, std::span<const std::uint8_t, 32> seed);

}  // namespace pn::server_contract

namespace pn::crypto {

// Lowercase hex SHA-256 of the canonical JSON of the value without its
// member "sig": the body digest of a signed request.
std::string contract_digest_hex(const nlohmann::ordered_json& value);

}  // namespace pn::crypto
