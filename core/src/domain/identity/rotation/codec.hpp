#pragma once
// The byte-level pieces of an account rotation record: the signed message,
// the key and associated data of each sealed entry, the CBOR plaintext inside
// an entry with its certificate wrapper, and the last-writer-wins test on the
// record's roster version.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/account_messages.hpp"
#include "identity/versioned.hpp"

namespace pn::rotation::codec {

inline constexpr std::string_view kSealLabel = "pellun/account-rotate/v1";
inline constexpr std::string_view kSignLabel = "pellun/account-rotate-sign/v1";

using VersionedU64 = Versioned<std::uint64_t>;
using DeviceIdBytes = std::array<std::uint8_t, 32>;

// InvalidArgument "device_id must be 64 hex chars, got {}" / "device_id is not valid hex".
Result<DeviceIdBytes> parse_device_id(std::string_view text);

// X25519; CertInvalid "low-order X25519 point" for an all-zero result.
Result<crypto::SecretKey32> x25519_shared(std::span<const std::uint8_t, 32> secret, const crypto::PublicKey32& peer);

// HKDF-SHA256: salt SHA-256(new account key), the shared secret, info the
// label then the ephemeral and the recipient's keys.
crypto::SecretKey32 seal_key(std::span<const std::uint8_t, 32> shared, const crypto::PublicKey32& new_account_pub,
                             const crypto::PublicKey32& eph_pub, const crypto::PublicKey32& recipient_pub);

crypto::Bytes seal_aad(const DeviceIdBytes& removed_id, const crypto::PublicKey32& recipient_pub,
                       const crypto::PublicKey32& new_account_pub, const VersionedU64& version);

// The binary fields of a received record, decoded from their hex texts.
struct RecordFields {
  crypto::Signature64 sig{};
  crypto::PublicKey32 new_account_pub{};
  crypto::PublicKey32 eph_pub{};
  std::vector<crypto::PublicKey32> keys;  // the sealed entries' keys, in the record's order
  std::vector<crypto::Bytes> envs;
};

// Protocol "account-rotate: malformed {}" with the first field that does not
// decode ("sig", "sealed x25519Pub", "sealed env", "newAccountPub", "rotEphPub").
Result<RecordFields> decode_record_fields(const control::AccountRotateWire& record);

// A4, "ts", "rev", "value", "writer", shortest heads.
crypto::Bytes versioned_cbor(const VersionedU64& version);

// The bytes the old account key signs; the sealed keys are sorted here.
Result<crypto::Bytes> signing_message(const crypto::PublicKey32& old_account_pub,
                                      const crypto::PublicKey32& new_account_pub, std::string_view removed_device_id,
                                      const VersionedU64& version, std::span<const crypto::PublicKey32> sealed_keys);

struct SealPlaintext {
  crypto::SecretKey32 new_seed;
  crypto::PublicKey32 new_account_pub{};
  crypto::Bytes cert_body;  // the kept device's new CertBody in CBOR
  crypto::Signature64 cert_sig{};

  friend bool operator==(const SealPlaintext&, const SealPlaintext&) = default;
};

// {"newCert": {"sig", "body"}, "newSeed", "newAccountPub"}.
crypto::SecretBytes encode_seal_plaintext(const SealPlaintext& p);
crypto::Bytes encode_cert_wrapper(std::span<const std::uint8_t> body, const crypto::Signature64& sig);
// Protocol errors with the decoder's texts.
Result<SealPlaintext> decode_seal_plaintext(std::span<const std::uint8_t> bytes);

// Seals one entry with the all-zero nonce (each key is used once: fresh
// ephemeral key per record, one entry per recipient key).
crypto::Bytes seal_entry(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> aad,
                         std::span<const std::uint8_t> plaintext);
std::optional<crypto::SecretBytes> open_entry(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> env);

// Whether `incoming` is strictly newer than `local` (rev, ts, writer).
inline bool strictly_wins(const VersionedU64& incoming, const VersionedU64& local) { return newer_than(incoming, local); }

}  // namespace pn::rotation::codec
