/*
 * Signs an encoded certificate body with the account seed, and checks such a certificate against
 * the account key the caller expects. Signing covers the exact bytes it returns, and verifying
 * uses the received bytes without encoding them again. The signature comes last, after the checks
 * that name a more specific fault.
 */
#include "identity/cert/device_cert.hpp"

namespace pn {

SignedCertBody sign_device_cert(const CertBody& body, std::span<const std::uint8_t, 32> account_seed) {
  const crypto::SecretKey32 seed(account_seed);
  SignedCertBody out;
  out.body = body.to_cbor();
  out.sig = crypto::ed25519_sign(seed.span(), out.body);
  return out;
}

}  // namespace pn

namespace pn::identity::cert {

Result<CertBody> verify_device_cert(crypto::ByteView body, const crypto::Signature64& sig,
                                    const crypto::PublicKey32& expected_account) {
  auto decoded = CertBody::from_cbor(body);
  if (!decoded) return fail(ErrorKind::CertInvalid, "malformed cert body: {}", decoded.error().display());
  if (decoded->v != 1) return fail(ErrorKind::CertInvalid, "cert version must be 1, got {}", decoded->v);
  if (!crypto::ed25519_valid_public_key(expected_account))
    return fail(ErrorKind::CertInvalid, "account pubkey is not a valid point");
  if (!crypto::ct_equal(decoded->aid, expected_account))
    return fail(ErrorKind::CertInvalid, "cert aid does not match expected account pubkey");
  if (!crypto::ed25519_valid_public_key(decoded->aid)) return fail(ErrorKind::CertInvalid, "cert aid is not a valid point");
  if (!crypto::ed25519_valid_public_key(decoded->did)) return fail(ErrorKind::CertInvalid, "cert did is not a valid point");
  // Uses the caller's key, not one chosen by the certificate. A different encoding of the same
  // fields fails, because the signature covers bytes.
  if (!crypto::ed25519_verify(expected_account, body, sig))
    return fail(ErrorKind::CertInvalid, "cert signature verification failed");
  return std::move(*decoded);
}

}  // namespace pn::identity::cert
