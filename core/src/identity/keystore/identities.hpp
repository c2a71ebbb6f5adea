#pragma once
// Copies of what the key store holds, handed to the rest of the core. Each
// zeroes its secrets when dropped.

#include <string>
#include <string_view>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"

namespace pn {

// A self-signed TLS certificate with its private key.
struct TlsKeyPair {
  crypto::SecretBytes key_der;  // PKCS#8
  std::vector<std::uint8_t> cert_der;
};

// What a device has from its first start: enough to meet nearby devices.
struct NearbyIdentity {
  crypto::SecretBytes tls_key_der;
  std::vector<std::uint8_t> tls_cert_der;
  crypto::SecretKey32 device_seed;
  crypto::PublicKey32 device_pub{};
  crypto::SecretKey32 x25519_secret;
  crypto::PublicKey32 x25519_pub{};
  crypto::SecretKey32 local_secret;
};

// The account identity of this device.
struct AccountIdentity {
  crypto::Ed25519KeyPair account;  // from the account seed
  crypto::SecretKey32 device_seed;
  crypto::PublicKey32 device_pub{};
  std::string device_id;   // lowercase hex SHA-256 of device_pub
  std::string account_id;  // lowercase hex SHA-256 of the account public key
  crypto::SecretBytes tls_key_der;
  std::vector<std::uint8_t> tls_cert_der;
  crypto::X25519KeyPair x25519;  // the rotation key pair
};

// Lowercase hex SHA-256 of a public key: the device and account ids.
std::string key_id_hex(const crypto::PublicKey32& key);

}  // namespace pn

namespace pn::hex {

// Exactly 64 hexadecimal digits of either case, not all of them "0" (a peer's
// signed TLS fingerprint must be one before a pinned connection opens).
bool is_nonzero_hex64(std::string_view text);

}  // namespace pn::hex
