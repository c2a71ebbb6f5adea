#pragma once
// The two ways the key store's 32-byte file key is protected: wrapped by the
// user data protection layer (or a registered host key store), or derived
// from the fallback passphrase with Argon2id.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "platform/data_protection/data_protection.hpp"

namespace pn::key_wrap {

using Entropy = std::span<const std::uint8_t, 16>;

struct WrappedKey {
  crypto::SecretKey32 key;
  std::vector<std::uint8_t> wrapped;
};

// A new random file key and its wrapped form; nothing when the random source
// or the protection fails. A registered host key store is used first.
std::optional<WrappedKey> wrap_new_key(Entropy entropy, data_protection::DataProtection& os,
                                       crypto::RandomSource& random = crypto::os_random());

// The file key, only when the protection gives back exactly 32 bytes;
// otherwise whether it refused or did not answer.
std::expected<crypto::SecretKey32, data_protection::UnprotectFailure> unwrap_key(std::span<const std::uint8_t> wrapped,
                                                                                Entropy entropy,
                                                                                data_protection::DataProtection& os);

}  // namespace pn::key_wrap

namespace pn::keystore {

// Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, 32 bytes; errors are Keystore "argon2: {}".
Result<crypto::SecretKey32> derive_passphrase_key(std::span<const std::uint8_t> passphrase,
                                                  std::span<const std::uint8_t, 16> salt);

// Keystore "rng: {}" when the source fails.
Result<std::array<std::uint8_t, 16>> random_salt(crypto::RandomSource& random = crypto::os_random());
Result<crypto::SecretKey32> random_key(crypto::RandomSource& random = crypto::os_random());

}  // namespace pn::keystore
