#pragma once
// The keys of a mailbox envelope: the envelope key wrapped to one recipient
// X25519 key (an ephemeral X25519 exchange, HKDF, ChaCha20-Poly1305), and the
// key that seals the envelope's metadata, derived from the envelope key.

#include <array>
#include <cstdint>
#include <span>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"

namespace pn::crypto::mailbox {

inline constexpr std::string_view kWrapLabel = "pellun/mailbox-wrap/v1";
inline constexpr std::string_view kMetaLabel = "pellun/mailbox-meta/v1";
// Ephemeral public key (32) then the sealed envelope key with its tag (48).
inline constexpr std::size_t kWrapRecordLen = 80;
using WrapRecord = std::array<std::uint8_t, kWrapRecordLen>;

// HKDF-SHA256, no salt, info label || ephemeral public || recipient public.
SecretKey32 wrap_key(std::span<const std::uint8_t, 32> shared, const PublicKey32& ephemeral_public,
                     const PublicKey32& recipient_public);

// The wrap record of the envelope key for the recipient. CertInvalid
// "low-order X25519 point" for a recipient key of low order.
Result<WrapRecord> wrap_envelope_key(std::span<const std::uint8_t, 32> envelope_key,
                                     const PublicKey32& recipient_public, RandomSource& random = os_random());

// The envelope key out of a wrap record, with this device's X25519 secret:
// CertInvalid "low-order X25519 point", VerificationFailed "AEAD open
// failed" or "unwrapped key is not 32 bytes".
Result<SecretKey32> unwrap_envelope_key(std::span<const std::uint8_t, kWrapRecordLen> record,
                                        std::span<const std::uint8_t, 32> own_secret);

// The per-file key of the metadata: HKDF-Expand of the envelope key with
// "pellun/file/v1" || "pnmbox-meta-v1" 00 00.
SecretKey32 meta_key(std::span<const std::uint8_t, 32> envelope_key);
// The metadata text sealed (ciphertext and tag), and opened again:
// VerificationFailed "AEAD open failed".
Bytes seal_meta(std::span<const std::uint8_t, 32> envelope_key, ByteView text);
Result<SecretBytes> open_meta(std::span<const std::uint8_t, 32> envelope_key, ByteView sealed);

// The X25519 secret that opens envelopes wrapped to the account key: the
// first half of SHA-512 of the account's Ed25519 seed.
SecretKey32 account_unwrap_secret(std::span<const std::uint8_t, 32> account_seed);

// What the sending account signs of block 0, so that nobody without its key
// (the server least of all) can write an item a receiver takes for its own:
// label || 00 || the recipient key || the block's content up to and with the
// sealed metadata (wrap record, its length, the sealed metadata).
inline constexpr std::string_view kSenderLabel = "pellun/mailbox-sender/v1";
Bytes sender_message(const PublicKey32& recipient_public, ByteView sealed_header);

// What the account signs of a device's published X25519 key, so a sender
// seals only to a key the account vouched for: label || 00 || the device id
// (64 hex characters) || the key.
inline constexpr std::string_view kVouchLabel = "pellun/x25519-vouch/v1";
Bytes vouch_message(std::string_view device_id, const PublicKey32& x25519_public);
// The synced field a device publishes beside "x25519.<id>": the standard
// base64 of that signature.
inline constexpr std::string_view kVouchFieldPrefix = "x25519sig.";
std::string vouch_value(std::string_view device_id, const PublicKey32& x25519_public,
                        std::span<const std::uint8_t, 32> account_seed);

}  // namespace pn::crypto::mailbox
