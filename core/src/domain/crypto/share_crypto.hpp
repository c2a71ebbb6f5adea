#pragma once
// The ciphers of share links: AES-256-GCM with empty associated data,
// PBKDF2-HMAC-SHA256 for the password, HKDF for the per-file keys, and the
// random codes of share ids and passwords (all OpenSSL but the random source).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"

namespace pn::crypto::share {

inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::uint32_t kPasswordIterations = 600'000;
inline constexpr std::string_view kShareIdAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
inline constexpr std::string_view kPasswordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
inline constexpr std::string_view kFileKeyLabel = "pellun/share-file/v1";

using Nonce = std::array<std::uint8_t, kNonceLen>;

// The secure random source; the process ends when it fails.
SecretBytes random_bytes(std::size_t length);
// Eight characters of the alphabet, drawn without modulo bias.
std::string random_code(std::string_view alphabet);

// Ciphertext then tag; a failure of the cipher ends the process.
Bytes seal(std::span<const std::uint8_t, 32> key, const Nonce& nonce, ByteView plaintext);
// Into `out` (plaintext length + 16), for chunks sealed into a reused buffer.
void seal_into(std::span<const std::uint8_t, 32> key, const Nonce& nonce, ByteView plaintext,
               std::span<std::uint8_t> out);
// The plaintext, or nothing when it does not authenticate.
std::optional<SecretBytes> open(std::span<const std::uint8_t, 32> key, const Nonce& nonce, ByteView sealed);

// Four zero bytes, then the chunk index big-endian.
Nonce chunk_nonce(std::uint64_t index);
// HKDF-SHA256 without salt over the content key, info = label + blob index.
SecretKey32 file_key(std::span<const std::uint8_t, 32> content_key, std::string_view blob_index);

struct PasswordKey {
  SecretKey32 verifier_input;  // bytes 0..31
  SecretKey32 wrapping_key;    // bytes 32..63
};
// PBKDF2-HMAC-SHA256, 64 bytes; InvalidArgument for a password not 6 to 10 characters long.
Result<PasswordKey> password_key(std::string_view password, std::span<const std::uint8_t, 16> salt,
                                 std::uint32_t iterations = kPasswordIterations);

}  // namespace pn::crypto::share
