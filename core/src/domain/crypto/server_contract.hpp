#pragma once
// The bytes the device and the account server both sign: canonical JSON
// (compact, object members in ascending byte order of their keys), the
// signed request message with its base64 Ed25519 signature, and the
// account-signed records the server serves back (a device's revocation and
// its certificate), checked against an account key the caller trusts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/codec.hpp"

namespace pn::server_contract {

struct RevocationPayload {
  std::string account_id;  // the revoking account's id
  std::string device_id;   // the revoked device's id
  std::int64_t revoked_at = 0;
  std::int64_t roster_version = 0;
  std::int64_t v = 1;
  friend bool operator==(const RevocationPayload&, const RevocationPayload&) = default;
};

struct Revocation {
  RevocationPayload payload;
  std::string sig;  // standard base64 of the account's signature over the payload's canonical JSON
  friend bool operator==(const Revocation&, const Revocation&) = default;
};

struct CertPayload {
  std::string account_id;     // the enrolling account's id
  std::string device_id;      // hex SHA-256 of the device key
  std::string device_pubkey;  // standard base64 of the 32-byte device key
  std::int64_t enrolled_at = 0;
  std::string name;
  std::string type;
  std::int64_t v = 1;
  friend bool operator==(const CertPayload&, const CertPayload&) = default;
};

// The account server's JSON form of a device certificate (the CBOR form
// with its signature is SignedCertBody).
struct DeviceCert {
  CertPayload payload;
  std::string sig;
  friend bool operator==(const DeviceCert&, const DeviceCert&) = default;
};

struct DeviceKeyEntry {
  std::string device_id;
  crypto::PublicKey32 device_pub{};
  std::string name;
  std::string type;
  friend bool operator==(const DeviceKeyEntry&, const DeviceKeyEntry&) = default;
};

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

// The canonical JSON of a payload: the exact bytes that are signed. Our
// writer has no failure for these records.
std::string revocation_payload_bytes(const RevocationPayload& payload);
std::string cert_payload_bytes(const CertPayload& payload);

// Checks a served record under the account key the caller trusts; the first
// failure as CertInvalid "server contract: {}": "unsupported version {}",
// "account id does not match public key", "signature is not valid base64",
// "signature must be 64 bytes", "account pubkey is not a valid point",
// "signature verification failed".
Status verify_revocation(const Revocation& record, const crypto::PublicKey32& trusted_account_key);
Status verify_device_cert(const DeviceCert& record, const crypto::PublicKey32& trusted_account_key);

// The device key of a certificate whose key hashes to its device id. Does
// not check the signature: callers apply it to verified certificates.
std::optional<DeviceKeyEntry> cert_device_key(const DeviceCert& record);

}  // namespace pn::server_contract

namespace pn::record {

// Served records: every member required, none twice; a member of another
// name is passed over (a signature covers the members named here).
template <>
struct Describe<server_contract::RevocationPayload> {
  static constexpr auto record = make_record<server_contract::RevocationPayload>(
      "RevocationPayload", required("account_id", &server_contract::RevocationPayload::account_id),
      required("device_id", &server_contract::RevocationPayload::device_id),
      required("revoked_at", &server_contract::RevocationPayload::revoked_at),
      required("roster_version", &server_contract::RevocationPayload::roster_version),
      required("v", &server_contract::RevocationPayload::v));
};

template <>
struct Describe<server_contract::Revocation> {
  static constexpr auto record = make_record<server_contract::Revocation>(
      "Revocation", required("payload", &server_contract::Revocation::payload),
      required("sig", &server_contract::Revocation::sig));
};

template <>
struct Describe<server_contract::CertPayload> {
  static constexpr auto record = make_record<server_contract::CertPayload>(
      "CertPayload", required("account_id", &server_contract::CertPayload::account_id),
      required("device_id", &server_contract::CertPayload::device_id),
      required("device_pubkey", &server_contract::CertPayload::device_pubkey),
      required("enrolled_at", &server_contract::CertPayload::enrolled_at),
      required("name", &server_contract::CertPayload::name), required("type", &server_contract::CertPayload::type),
      required("v", &server_contract::CertPayload::v));
};

template <>
struct Describe<server_contract::DeviceCert> {
  static constexpr auto record = make_record<server_contract::DeviceCert>(
      "DeviceCert", required("payload", &server_contract::DeviceCert::payload),
      required("sig", &server_contract::DeviceCert::sig));
};

}  // namespace pn::record

namespace pn::crypto {

// Lowercase hex SHA-256 of the canonical JSON of the value without its
// member "sig": the body digest of a signed request.
std::string contract_digest_hex(const nlohmann::ordered_json& value);

}  // namespace pn::crypto
