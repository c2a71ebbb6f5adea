#pragma once
// The account-signed device certificate in its CBOR form: the body bytes and
// the account key's Ed25519 signature over exactly those bytes. (The account
// server's JSON {payload, sig} form is DeviceCert, in the server contract.)

#include <span>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/pn_error.hpp"

namespace pn {

struct SignedCertBody {
  crypto::Bytes body;  // CertBody in CBOR
  crypto::Signature64 sig{};

  friend bool operator==(const SignedCertBody&, const SignedCertBody&) = default;
};

// Encodes the body as given and signs it with the key pair of the account
// seed. Cannot fail; the copy of the seed is zeroed.
SignedCertBody sign_device_cert(const CertBody& body, std::span<const std::uint8_t, 32> account_seed);

}  // namespace pn

namespace pn::identity::cert {

// The decoded body when the certificate is a device certificate of the
// expected account; otherwise CertInvalid with the first failed check:
// "malformed cert body: {}", "cert version must be 1, got {}", "account pubkey
// is not a valid point", "cert aid does not match expected account pubkey",
// "cert aid is not a valid point", "cert did is not a valid point", "cert
// signature verification failed" (strict Ed25519).
Result<CertBody> verify_device_cert(crypto::ByteView body, const crypto::Signature64& sig,
                                    const crypto::PublicKey32& expected_account);

}  // namespace pn::identity::cert
