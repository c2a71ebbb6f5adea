#pragma once
// Generators of the nearby identity's keys.

#include "domain/crypto/primitives.hpp"
#include "identity/keystore/identities.hpp"

namespace pn::keystore {

// A self-signed X.509 certificate for "pellun.local" (ECDSA P-256 with
// SHA-256, valid 1975-01-01 to 4096-01-01) and its PKCS#8 key. Peers pin it
// by the SHA-256 of its DER. A failing generator is a broken invariant.
TlsKeyPair generate_tls_cert();

}  // namespace pn::keystore

namespace pn::identity::keystore {

// 32 random bytes and their X25519 public key; a failing random source ends
// the process ("OS CSPRNG must be available").
crypto::X25519KeyPair generate_x25519_keypair(crypto::RandomSource& random = crypto::os_random());

}  // namespace pn::identity::keystore
