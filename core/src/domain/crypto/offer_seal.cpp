/*
 * Turns an offer into JSON text and back, and seals bytes to an account so that its seed alone
 * opens them. Sealing converts the account's Ed25519 key to X25519, agrees with a one-time key and
 * puts that key's public half in front of the ciphertext. Opening rebuilds the same recipient key
 * from the seed and repeats the agreement from the other side. Both directions go through the same
 * helpers for key and associated data, so a change to either breaks blobs sealed before it.
 */
#include "domain/crypto/offer_seal.hpp"

#include <algorithm>

#include <sodium.h>

#include "domain/crypto/kdf.hpp"
#include "domain/crypto/key_map.hpp"
#include "domain/panic.hpp"
#include "domain/record/json_value.hpp"
#include "domain/record/record.hpp"

namespace pn::offer_seal {

namespace {

const std::array<std::uint8_t, 32> kNoSalt{};
// A constant nonce holds only because the key differs per blob: every seal draws a new ephemeral
// secret. Sealing twice under one derived key would repeat the key and nonce pair.
const std::array<std::uint8_t, 12> kZeroNonce{};

// Binds the derived key to both public keys. Sealer and opener must append them in this order, or
// they derive different keys.
crypto::Bytes info_of(const crypto::PublicKey32& eph, const crypto::PublicKey32& recipient) {
  crypto::Bytes info(kLabel.begin(), kLabel.end());
  info.insert(info.end(), eph.begin(), eph.end());
  info.insert(info.end(), recipient.begin(), recipient.end());
  return info;
}

crypto::Bytes aad_of(const crypto::PublicKey32& recipient) {
  crypto::Bytes aad(kLabel.begin(), kLabel.end());
  aad.insert(aad.end(), recipient.begin(), recipient.end());
  return aad;
}

crypto::SecretKey32 derive_key(const crypto::SecretKey32& shared, const crypto::PublicKey32& eph,
                               const crypto::PublicKey32& recipient) {
  const auto prk = crypto::kdf::hkdf_extract(kNoSalt, shared.span());
  return crypto::kdf::hkdf_expand32(prk.span(), crypto::ByteView(info_of(eph, recipient)));
}

}  // namespace

std::string write_plaintext(const OfferPlaintext& plain) { return record::write(plain); }

Result<OfferPlaintext> read_plaintext(std::string_view text) {
  auto parsed = record::parse(text);
  if (!parsed) return fail(ErrorKind::Protocol, "offer decode: {}", parsed.error().display());
  // The array form may leave off the target device and the group.
  if (parsed->kind == record::Kind::Array && parsed->items.size() >= 3 && parsed->items.size() < 5)
    parsed->items.resize(5);
  auto read = record::read_value<OfferPlaintext>(*parsed, text);
  if (!read) return fail(ErrorKind::Protocol, "offer decode: {}", read.error().display());
  return std::move(*read);
}

Result<crypto::PublicKey32> account_pub_to_x25519(const crypto::PublicKey32& account_pub) {
  if (!crypto::ed25519_point_decompresses(account_pub))
    return fail(ErrorKind::CertInvalid, "offer seal: bad account pubkey: the key is not a point of Edwards25519");
  // The neutral point maps to 0, which the agreement refuses as of low order.
  return crypto::ed25519_pub_to_x25519(account_pub);
}

crypto::SecretKey32 sha512_first_half(std::span<const std::uint8_t, 32> bytes) {
  // The static makes sodium_init run once, on the first call, even when several threads arrive
  // together.
  static const bool ready = sodium_init() >= 0;
  if (!ready) panic("sodium_init failed");
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> digest{};
  crypto_hash_sha512(digest.data(), bytes.data(), bytes.size());
  crypto::SecretKey32 out;
  std::copy_n(digest.begin(), 32, out.data());
  // The digest's first half is the secret just copied out, so the stack copy is wiped before
  // returning.
  sodium_memzero(digest.data(), digest.size());
  return out;
}

Result<std::vector<std::uint8_t>> seal_offer_payload(const crypto::PublicKey32& account_pub, crypto::ByteView plaintext,
                                                     crypto::RandomSource& random) {
  auto recipient = account_pub_to_x25519(account_pub);
  if (!recipient) return fail(recipient.error());
  crypto::SecretKey32 secret;
  if (auto r = random.fill(secret.span()); !r) panic("OS CSPRNG must be available");
  const auto eph = crypto::x25519_from_secret(secret.span());
  auto shared = crypto::x25519(eph.secret.span(), *recipient);
  if (!shared) return fail(ErrorKind::CertInvalid, "low-order X25519 point");
  const auto key = derive_key(*shared, eph.public_key, *recipient);
  const auto sealed = crypto::aead::seal(key.span(), kZeroNonce, aad_of(*recipient), plaintext);
  std::vector<std::uint8_t> blob(eph.public_key.begin(), eph.public_key.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return blob;
}

Result<crypto::SecretBytes> open_offer_payload(std::span<const std::uint8_t, 32> account_seed, crypto::ByteView blob) {
  // 48 is the 32-byte ephemeral key plus the 16-byte tag, the size of a sealed empty plaintext.
  // The check must come first, as the copy and subspan(32) below rely on it.
  if (blob.size() < kMinBlob) return fail(ErrorKind::CertInvalid, "account-sealed blob too short");
  crypto::PublicKey32 eph{};
  std::copy_n(blob.begin(), 32, eph.begin());
  crypto::PublicKey32 recipient{};
  std::optional<crypto::SecretKey32> shared;
  {
    const auto x = sha512_first_half(account_seed);
    // Equals the key the sender converted from the account's public key, because Ed25519 takes its
    // scalar from this same half of the hash and X25519 clamps it alike.
    recipient = crypto::x25519_from_secret(x.span()).public_key;
    shared = crypto::x25519(x.span(), eph);
  }
  if (!shared) return fail(ErrorKind::CertInvalid, "low-order X25519 point");
  const auto key = derive_key(*shared, eph, recipient);
  auto plain = crypto::aead::open(key.span(), kZeroNonce, aad_of(recipient), blob.subspan(32));
  if (!plain) return fail(ErrorKind::VerificationFailed, "AEAD open failed");
  return std::move(*plain);
}

}  // namespace pn::offer_seal
