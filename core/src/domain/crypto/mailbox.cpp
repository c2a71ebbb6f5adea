/*
 * Wraps a 32-byte envelope key for one recipient, seals metadata under that envelope key, and
 * builds the byte strings that signatures cover. Wrapping makes an ephemeral X25519 pair, derives
 * a one-time key from the shared secret and both public keys, and stores the ephemeral public key
 * ahead of the sealed key. Unwrapping repeats the derivation from the recipient's side, so labels
 * and field order must match exactly in both.
 */
#include "domain/crypto/mailbox.hpp"

#include <algorithm>

#include <openssl/evp.h>

#include "domain/crypto/concat.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/panic.hpp"

namespace pn::crypto::mailbox {

namespace {

// A fixed nonce is sound only while a key seals one message. Each wrap key comes from a new
// ephemeral pair. meta_key depends on the envelope key alone, so an envelope key must not seal two
// different metadata texts.
constexpr std::array<std::uint8_t, aead::kNonceLen> kZeroNonce{};

Bytes labelled(std::string_view label, std::span<const std::uint8_t> tail) {
  Bytes out(label.begin(), label.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace

SecretKey32 wrap_key(std::span<const std::uint8_t, 32> shared, const PublicKey32& ephemeral_public,
                     const PublicKey32& recipient_public) {
  const SecretKey32 prk = kdf::hkdf_extract({}, shared);
  Bytes info = labelled(kWrapLabel, ephemeral_public);
  info.insert(info.end(), recipient_public.begin(), recipient_public.end());
  return kdf::hkdf_expand32(prk, info);
}

Result<WrapRecord> wrap_envelope_key(std::span<const std::uint8_t, 32> envelope_key,
                                     const PublicKey32& recipient_public, RandomSource& random) {
  const X25519KeyPair eph = x25519_ephemeral(random);
  auto shared = x25519_shared(eph.secret, recipient_public);
  if (!shared) return fail(shared.error());
  const SecretKey32 key = wrap_key(*shared, eph.public_key, recipient_public);
  const Bytes sealed = aead::seal(key, kZeroNonce, labelled(kWrapLabel, recipient_public), envelope_key);
  WrapRecord record{};
  std::copy(eph.public_key.begin(), eph.public_key.end(), record.begin());
  // The 32-byte key grows by a 16-byte tag to 48, so the sealed part fills bytes 32 to 79 of the
  // record.
  std::copy(sealed.begin(), sealed.end(), record.begin() + 32);
  return record;
}

Result<SecretKey32> unwrap_envelope_key(std::span<const std::uint8_t, kWrapRecordLen> record,
                                        std::span<const std::uint8_t, 32> own_secret) {
  // The record does not name its recipient. The public key is recomputed because it is part of
  // both the key derivation and the associated data, so a record made for someone else fails to
  // open.
  const X25519KeyPair own = x25519_from_secret(own_secret);
  PublicKey32 eph{};
  std::copy_n(record.begin(), 32, eph.begin());
  auto shared = x25519_shared(own_secret, eph);
  if (!shared) return fail(shared.error());
  const SecretKey32 key = wrap_key(*shared, eph, own.public_key);
  auto opened = aead::open(key, kZeroNonce, labelled(kWrapLabel, own.public_key), record.subspan(32));
  if (!opened) return fail(ErrorKind::VerificationFailed, "AEAD open failed");
  // Must come before the fixed-size span below, which needs 32 readable bytes.
  if (opened->size() != 32) return fail(ErrorKind::VerificationFailed, "unwrapped key is not 32 bytes");
  return SecretKey32(std::span<const std::uint8_t, 32>(opened->data(), 32));
}

SecretKey32 meta_key(std::span<const std::uint8_t, 32> envelope_key) {
  static constexpr std::string_view kId = "pnmbox-meta-v1";
  Bytes info = labelled("pellun/file/v1", as_bytes(kId));
  info.push_back(0);
  info.push_back(0);
  // The envelope key serves directly as the PRK, with no extract step. The info is the label, the
  // id and two zero bytes; all of them must stay as they are for existing metadata to open.
  return kdf::hkdf_expand32(envelope_key, info);
}

Bytes seal_meta(std::span<const std::uint8_t, 32> envelope_key, ByteView text) {
  return aead::seal(meta_key(envelope_key), kZeroNonce, as_bytes(kMetaLabel), text);
}

Result<SecretBytes> open_meta(std::span<const std::uint8_t, 32> envelope_key, ByteView sealed) {
  auto opened = aead::open(meta_key(envelope_key), kZeroNonce, as_bytes(kMetaLabel), sealed);
  if (!opened) return fail(ErrorKind::VerificationFailed, "AEAD open failed");
  return std::move(*opened);
}

SecretKey32 account_unwrap_secret(std::span<const std::uint8_t, 32> account_seed) {
  std::array<std::uint8_t, 64> h{};
  unsigned int len = 0;
  if (EVP_Digest(account_seed.data(), account_seed.size(), h.data(), &len, EVP_sha512(), nullptr) != 1)
    panic("SHA-512 digest failed");
  // The first half of SHA-512 of the seed is the Ed25519 secret scalar before clamping, and X25519
  // clamps its scalar in the same way. The secret therefore matches the account's public key as
  // mapped by ed25519_pub_to_x25519.
  SecretKey32 out(std::span<const std::uint8_t, 32>(h.data(), 32));
  secure_zero(h.data(), h.size());
  return out;
}

Bytes sender_message(const PublicKey32& recipient_public, ByteView sealed_header) {
  static constexpr std::array<std::uint8_t, 1> kZero{};
  // The zero byte ends the label. The recipient key has a fixed length, so the header, which may
  // vary, starts at a known place.
  return concat(as_bytes(kSenderLabel), kZero, recipient_public, sealed_header);
}

Bytes vouch_message(std::string_view device_id, const PublicKey32& x25519_public) {
  static constexpr std::array<std::uint8_t, 1> kZero{};
  // Here the variable part is in the middle; the key after it is always the last 32 bytes, so the
  // boundary stays clear.
  return concat(as_bytes(kVouchLabel), kZero, as_bytes(device_id), x25519_public);
}

std::string vouch_value(std::string_view device_id, const PublicKey32& x25519_public,
                        std::span<const std::uint8_t, 32> account_seed) {
  // The 64-byte signature becomes 88 characters of standard base64 with padding, not the URL-safe
  // form used for certificates.
  return encoding::base64_encode(ed25519_sign(account_seed, vouch_message(device_id, x25519_public)));
}

}  // namespace pn::crypto::mailbox
