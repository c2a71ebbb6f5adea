/*
 * Turns an account seed, a friend's account key or a salt into short tokens that change with a
 * time epoch. Wall-clock milliseconds become an epoch number, and its eight big-endian bytes go
 * into each tag, beacon and alias, so sender and receiver must agree on the epoch. Friend tags
 * come from an X25519 pair key through HKDF. The sibling beacon is a sealed device id under a key
 * taken from the account seed alone, opened with the key derive_key() returns and the epoch it was
 * sealed for. Nothing here holds state between calls.
 */
#include "domain/crypto/sibling_beacon.hpp"

#include <algorithm>

#include <openssl/evp.h>

#include "domain/crypto/concat.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/crypto/key_map.hpp"
#include "domain/panic.hpp"

namespace pn::beacon {

std::uint64_t epoch_of_unix_ms(std::int64_t unix_ms) {
  // Checked before the cast: a negative time would otherwise wrap to a huge unsigned epoch.
  if (unix_ms <= 0) return 0;
  // Both divisions round down, so 599999 ms is 599 s and epoch 1, while 600000 ms is epoch 2.
  return static_cast<std::uint64_t>(unix_ms) / 1000 / kEpochSeconds;
}

std::array<std::uint64_t, 3> candidate_epochs(std::uint64_t epoch) {
  // Epoch 0 has no predecessor and unsigned subtraction would wrap, so it yields 0, 0, 1 with the
  // duplicate kept.
  return {epoch == 0 ? 0 : epoch - 1, epoch, epoch + 1};
}

std::array<std::uint8_t, 8> epoch_bytes(std::uint64_t epoch) {
  std::array<std::uint8_t, 8> be{};
  // The shift runs from 56 down to 0, which fixes the byte order on any host: epoch 300 (0x012C)
  // ends in 0x01, 0x2C.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(epoch >> (56 - 8 * i));
  return be;
}

std::optional<crypto::PublicKey32> ed25519_pub_to_x25519(const crypto::PublicKey32& ed_pub) {
  if (!crypto::ed25519_valid_public_key(ed_pub)) return std::nullopt;
  const auto u = crypto::ed25519_pub_to_x25519(ed_pub);
  // An all-zero u counts as a failure too, so a caller gets either a non-zero key or nothing.
  if (u == crypto::PublicKey32{}) return std::nullopt;
  return u;
}

}  // namespace pn::beacon

namespace pn::friend_tag {

namespace {

const std::array<std::uint8_t, 32> kNoSalt{};

std::array<std::uint8_t, 8> hkdf8(crypto::ByteView ikm, crypto::ByteView info) {
  const auto prk = crypto::kdf::hkdf_extract(kNoSalt, ikm);
  const auto okm = crypto::kdf::hkdf_expand(prk.span(), info, 8);
  std::array<std::uint8_t, 8> out{};
  std::copy_n(okm.data(), 8, out.begin());
  return out;
}

}  // namespace

// Repeats Ed25519's own expansion of a seed into its private scalar. That is why the result
// matches what the friend computes from their seed and this account's public key: both sides reach
// one pair key without exchanging anything secret.
Result<crypto::SecretKey32> derive_key(std::span<const std::uint8_t, 32> account_seed,
                                       const crypto::PublicKey32& friend_account_pub) {
  auto u = beacon::ed25519_pub_to_x25519(friend_account_pub);
  if (!u) return fail(ErrorKind::CertInvalid, "friend account key is not a valid point");
  std::array<std::uint8_t, 64> h{};
  unsigned int len = 0;
  if (EVP_Digest(account_seed.data(), account_seed.size(), h.data(), &len, EVP_sha512(), nullptr) != 1)
    panic("SHA-512 digest failed");
  crypto::SecretKey32 scalar;
  std::copy_n(h.begin(), 32, scalar.span().begin());
  std::fill(h.begin(), h.end(), 0);
  // X25519 clamping: the low three bits go to zero, making the scalar a multiple of 8, then bit
  // 255 is cleared and bit 254 set. A last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  scalar.span()[0] &= 248;
  scalar.span()[31] &= 127;
  scalar.span()[31] |= 64;
  auto shared = crypto::x25519(scalar.span(), *u);
  if (!shared) return fail(ErrorKind::CertInvalid, "friend pair key: all-zero shared secret");
  return std::move(*shared);
}

std::array<std::uint8_t, 8> advert_tag(std::span<const std::uint8_t, 32> pair_key,
                                       const crypto::PublicKey32& sender_account_pub, std::uint64_t epoch) {
  // The pair key is the same in both directions; the sender's account key in the info is what
  // makes the two friends' tags differ within one epoch.
  const auto info = crypto::concat(beacon::kFriendAdvertLabel, sender_account_pub, beacon::epoch_bytes(epoch));
  return hkdf8(pair_key, info);
}

std::array<std::uint8_t, 8> build_input(std::string_view label, std::span<const std::uint8_t, 32> pair_key,
                                        const crypto::PublicKey32& sender_account_pub, std::string_view device_id,
                                        std::uint64_t epoch) {
  // With the device id in the info, two devices of one account produce different tags for the same
  // friend and epoch.
  const auto info = crypto::concat(label, sender_account_pub, beacon::epoch_bytes(epoch), device_id);
  return hkdf8(pair_key, info);
}

}  // namespace pn::friend_tag

namespace pn::sibling_beacon {

// Depends on nothing but the seed, so each device that holds the seed reaches the same key. The
// epoch is not an input, so the key stays the same across epochs.
crypto::SecretKey32 derive_key(std::span<const std::uint8_t, 32> account_seed) {
  const auto prk = crypto::kdf::hkdf_extract(std::array<std::uint8_t, 32>{}, account_seed);
  return crypto::kdf::hkdf_expand32(prk.span(), beacon::kSiblingLabel);
}

crypto::Bytes associated_data(std::uint64_t epoch) {
  // Authenticated but not sent: a token sealed for epoch 7 fails to open under epoch 8, which is
  // how a receiver learns that a candidate epoch is wrong.
  return crypto::concat(beacon::kSiblingLabel, beacon::epoch_bytes(epoch));
}

Result<std::string> seal(std::span<const std::uint8_t, 32> account_seed, std::string_view device_id_hex,
                         std::uint64_t epoch, crypto::RandomSource& random) {
  bool lower = device_id_hex.size() == 64;
  for (char c : device_id_hex) lower = lower && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!lower) return fail(ErrorKind::CertInvalid, "sibling beacon: device id is not 64 lowercase hex chars");
  const auto id = encoding::from_hex(device_id_hex);
  if (!id || id->size() != 32) return fail(ErrorKind::CertInvalid, "sibling beacon: device id length");
  // Must be fresh for each seal. The key outlives the epoch, and ChaCha20-Poly1305 loses its
  // protection when a nonce repeats under one key, so a failing random source ends the call.
  auto nonce = crypto::random_array<12>(random);
  if (!nonce) return fail(ErrorKind::Internal, "sibling beacon: csprng: {}", nonce.error());
  const auto key = derive_key(account_seed);
  const auto sealed = crypto::aead::seal(key.span(), *nonce, associated_data(epoch), *id);
  // The nonce goes in front in the clear because open() needs it: 12 nonce bytes, 32 id bytes and
  // a 16-byte tag make 60 bytes, or 120 hex characters.
  return encoding::to_hex(crypto::concat(*nonce, sealed));
}

std::optional<std::string> open(const crypto::SecretKey32& key, std::string_view token, std::uint64_t epoch) {
  // Tokens of another length are dropped before any decoding or cryptography; past this point the
  // copy of 12 bytes and the split after them stay in range.
  if (token.size() != 2 * beacon::kSiblingBeaconBytes) return std::nullopt;
  const auto raw = encoding::from_hex(token);
  if (!raw || raw->size() != beacon::kSiblingBeaconBytes) return std::nullopt;
  const crypto::ByteView all(*raw);
  std::array<std::uint8_t, 12> nonce{};
  std::copy_n(all.begin(), 12, nonce.begin());
  auto plain = crypto::aead::open(key.span(), nonce, associated_data(epoch), all.subspan(12));
  // A wrong key, a wrong epoch and an altered token all end in the same empty result, so the
  // caller can simply try its next candidate.
  if (!plain || plain->size() != 32) return std::nullopt;
  return encoding::to_hex(crypto::ByteView(plain->data(), plain->size()));
}

}  // namespace pn::sibling_beacon

namespace pn::dark_alias {

std::string alias(std::span<const std::uint8_t, 32> salt, std::uint64_t epoch) {
  // The parts are hashed in the order label, salt, epoch; whoever holds the salt can recompute the
  // alias for a given epoch.
  return encoding::to_hex(
      crypto::sha256({crypto::as_bytes(beacon::kDarkAliasLabel), salt, beacon::epoch_bytes(epoch)}));
}

}  // namespace pn::dark_alias
