#pragma once
// Sealed synced values: {"s": base64(nonce || ChaCha20-Poly1305 ciphertext
// || tag)} under a key derived from the account seed, so the account server
// holds group and avatar values it cannot read. The associated data binds a
// value to its label and field name: a value copied to another field does
// not open.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"

namespace pn::account_seal {

struct SealLabel {
  std::string_view label;    // HKDF info and associated-data prefix
  std::string_view context;  // error prefix
  std::size_t max_sealed_chars;
};

inline constexpr SealLabel kGroupLabel{"pellun/group-sync/v1", "group sync", 32768};
inline constexpr SealLabel kAvatarLabel{"pellun/profile-sync/v1", "profile seal", 8192};

using Seed = std::span<const std::uint8_t, 32>;

crypto::SecretKey32 derive_key(const SealLabel& label, Seed seed);
crypto::Bytes associated_data(const SealLabel& label, std::string_view field);
bool is_sealed(const nlohmann::ordered_json& value);

// Internal "{context}: csprng: {}" when no nonce can be drawn.
Result<nlohmann::ordered_json> seal_value(const SealLabel& label, std::string_view field,
                                          const nlohmann::ordered_json& value, Seed seed,
                                          crypto::RandomSource& random = crypto::os_random());
// CertInvalid "{context}: not a sealed value", "... sealed value is {} chars",
// "... base64: {}", "... blob is {} bytes", "... plaintext json: {}";
// VerificationFailed "AEAD open failed".
Result<nlohmann::ordered_json> open_value(const SealLabel& label, std::string_view field,
                                          const nlohmann::ordered_json& value, Seed seed);

}  // namespace pn::account_seal
