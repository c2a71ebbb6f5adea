/*
 * Builds a certificate and key with OpenSSL, hands both back as DER bytes, and wraps the X25519
 * generator. The certificate is filled in field by field and signed last, because the signature
 * covers the fields set before it. Failures end in a panic instead of an error value, so callers
 * have no partial result to handle.
 */
#include "identity/keystore/generate.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "domain/crypto/encoding.hpp"
#include "domain/panic.hpp"

namespace pn::keystore {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

void need(bool ok, const char* what) {
  if (!ok) panic(std::string("TLS certificate generation failed: ") + what);
}

void gen_names_free(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }

}  // namespace

TlsKeyPair generate_tls_cert() {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  need(key != nullptr, "key");

  Owned<X509, X509_free> cert(X509_new());
  need(cert != nullptr, "certificate");
  need(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");

  // Peers pin the fingerprint; a random serial only keeps certificates apart.
  std::array<unsigned char, 16> serial{};
  need(RAND_bytes(serial.data(), static_cast<int>(serial.size())) == 1, "serial");
  // Clearing the top bit keeps the serial within 16 DER bytes: a first byte of 0x9C would need a
  // zero byte before it to stay positive, while 0x1C does not.
  serial[0] &= 0x7F;
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  need(bn != nullptr && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");

  // The call picks the form from the year: 1975 lies within 1950 to 2049 and becomes a UTCTime,
  // while the 4096 date below needs GeneralizedTime.
  need(ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") == 1, "not before");
  need(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") == 1, "not after");

  X509_NAME* name = X509_get_subject_name(cert.get());
  need(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("pellun"), -1, -1,
                                  0) == 1,
       "subject");
  need(X509_set_issuer_name(cert.get(), name) == 1, "issuer");

  Owned<GENERAL_NAMES, gen_names_free> sans(GENERAL_NAMES_new());
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  need(sans && dns && text && ASN1_STRING_set(text, "pellun.local", -1) == 1, "subject alternative name");
  // Ownership moves outward: dns takes text here, and the push below gives dns to sans, whose
  // deleter then frees all three.
  GENERAL_NAME_set0_value(dns, GEN_DNS, text);
  need(sk_GENERAL_NAME_push(sans.get(), dns) > 0, "subject alternative name");
  need(X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) == 1,
       "subject alternative name");

  need(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  need(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  TlsKeyPair out;
  {
    // A null pointer makes i2d allocate the buffer, which must then go back through OPENSSL_free.
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert.get(), &der);
    need(n > 0, "certificate encoding");
    out.cert_der.assign(der, der + n);
    OPENSSL_free(der);
  }
  {
    Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(EVP_PKEY2PKCS8(key.get()));
    need(p8 != nullptr, "PKCS#8");
    unsigned char* der = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    need(n > 0, "PKCS#8 encoding");
    out.key_der.assign(der, der + n);
    // This buffer held the private key, so it is wiped before release.
    OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace pn::keystore

namespace pn::identity::keystore {

crypto::X25519KeyPair generate_x25519_keypair(crypto::RandomSource& random) {
  auto pair = crypto::generate_x25519_keypair(random);
  if (!pair) panic("OS CSPRNG must be available");
  return std::move(*pair);
}

}  // namespace pn::identity::keystore
