#pragma once
// The key material sealed in keystore.bin and its plaintext record.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"

namespace pn {

struct RecoveryRecord {
  crypto::SecretArray<16> entropy;  // of the 12-word recovery phrase
  bool confirmed = false;
  std::uint64_t escrow_version = 0;

  friend bool operator==(const RecoveryRecord&, const RecoveryRecord&) = default;
};

// Every secret member zeroes itself when the record is dropped.
struct KeyMaterial {
  crypto::SecretBytes tls_key_der;  // PKCS#8
  std::vector<std::uint8_t> tls_cert_der;
  std::optional<RecoveryRecord> recovery;
  crypto::SecretKey32 account_seed;  // all zero while the device has no account
  crypto::SecretKey32 device_seed;
  crypto::PublicKey32 device_pub{};
  crypto::SecretKey32 x25519_secret;
  crypto::PublicKey32 x25519_pub{};
  crypto::SecretKey32 local_secret;

  // The account seed is not all zero; every byte is read.
  bool has_account() const;

  friend bool operator==(const KeyMaterial&, const KeyMaterial&) = default;
};

// Whether 32 bytes are not all zero, without an early exit.
bool is_nonzero_seed(std::span<const std::uint8_t, 32> seed);

}  // namespace pn

namespace pn::keystore_blob {

inline constexpr std::size_t kHeaderLen = 6;
inline constexpr std::size_t kSaltLen = 16;

using Header = std::span<const std::uint8_t, kHeaderLen>;
using Salt = std::span<const std::uint8_t, kSaltLen>;

// The plaintext record.
crypto::SecretBytes encode(const KeyMaterial& m);

// The 22 bytes of associated data: the header then the salt.
std::vector<std::uint8_t> associated_data(Header header, Salt salt);

// Opens the sealed record. Keystore errors: "wrong passphrase or corrupt
// keystore", "truncated keystore blob", "length overflow in keystore blob",
// "trailing bytes in keystore blob", "rng: {}" (a record without its local
// secret gets a new one).
Result<KeyMaterial> open(std::span<const std::uint8_t, 32> file_key, Header header, Salt salt,
                         std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> ciphertext,
                         crypto::RandomSource& random = crypto::os_random());

// Reads a plaintext record (after authentication).
Result<KeyMaterial> decode(std::span<const std::uint8_t> plaintext, crypto::RandomSource& random = crypto::os_random());

}  // namespace pn::keystore_blob
