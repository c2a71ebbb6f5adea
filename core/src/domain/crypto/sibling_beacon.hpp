#pragma once
// The recognition tokens of the nearby announce: the friend tags a visible
// device carries for its friends, the dark friend tags and the sibling
// beacon a device that is not visible carries, and the rotating alias that
// stands in for a dark device's id. Every token rotates with the five-minute
// beacon epoch.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"

namespace pn::beacon {

inline constexpr std::uint64_t kEpochSeconds = 300;
inline constexpr std::string_view kFriendAdvertLabel = "pellun/friend-advert/v1";
inline constexpr std::string_view kFriendAdvertDarkLabel = "pellun/friend-advert-dark/v1";
inline constexpr std::string_view kSiblingLabel = "pellun/sibling-advert-dark/v1";
inline constexpr std::string_view kDarkAliasLabel = "pellun/friend-advert-dark/alias/v1";
inline constexpr std::size_t kSiblingBeaconBytes = 12 + 32 + 16;

std::uint64_t epoch_of_unix_ms(std::int64_t unix_ms);
// The epochs a receiver accepts, in the order tried: e-1 (not below 0), e, e+1.
std::array<std::uint64_t, 3> candidate_epochs(std::uint64_t epoch);
std::array<std::uint8_t, 8> epoch_bytes(std::uint64_t epoch);

// The Montgomery u of an Ed25519 public key; nothing when the bytes are not
// a valid point of the prime-order group.
std::optional<crypto::PublicKey32> ed25519_pub_to_x25519(const crypto::PublicKey32& ed_pub);

}  // namespace pn::beacon

namespace pn::friend_tag {

// X25519 of this account's seed (its SHA-512 half, clamped) and the friend's
// account key in Montgomery form; CertInvalid for a key that is not a valid
// point or an all-zero shared secret.
Result<crypto::SecretKey32> derive_key(std::span<const std::uint8_t, 32> account_seed,
                                       const crypto::PublicKey32& friend_account_pub);
// HKDF-SHA256, no salt, the pair key as input, info label || sender account
// key || epoch (u64 big-endian); 8 bytes.
std::array<std::uint8_t, 8> advert_tag(std::span<const std::uint8_t, 32> pair_key,
                                       const crypto::PublicKey32& sender_account_pub, std::uint64_t epoch);
// The dark friend tag: info label || sender account key || epoch || the
// sender's device id as its 64 hex characters.
std::array<std::uint8_t, 8> build_input(std::string_view label, std::span<const std::uint8_t, 32> pair_key,
                                        const crypto::PublicKey32& sender_account_pub, std::string_view device_id,
                                        std::uint64_t epoch);

}  // namespace pn::friend_tag

namespace pn::sibling_beacon {

// HKDF-SHA256, no salt, the account seed as input, the sibling label as info.
crypto::SecretKey32 derive_key(std::span<const std::uint8_t, 32> account_seed);
crypto::Bytes associated_data(std::uint64_t epoch);
// nonce || ChaCha20-Poly1305(device id bytes) as 120 hex characters.
Result<std::string> seal(std::span<const std::uint8_t, 32> account_seed, std::string_view device_id_hex,
                         std::uint64_t epoch, crypto::RandomSource& random = crypto::os_random());
// The device id (hex) a 120-character token opens to under this epoch.
std::optional<std::string> open(const crypto::SecretKey32& key, std::string_view token, std::uint64_t epoch);

}  // namespace pn::sibling_beacon

namespace pn::dark_alias {

// SHA-256 of the label, the 32-byte salt and the epoch, as 64 hex characters.
std::string alias(std::span<const std::uint8_t, 32> salt, std::uint64_t epoch);

}  // namespace pn::dark_alias
