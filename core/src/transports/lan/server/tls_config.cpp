/*
 * Builds a server TLS context from one DER certificate and its DER private key. The key is parsed
 * first, so an unreadable one ends the call before a context exists. Protocol and session settings
 * follow, then the certificate, then the key. A refusal by OpenSSL after parsing becomes a
 * Keystore error carrying text from its error queue.
 */
#include "transports/lan/server/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "transports/lan/tls_sigalgs.hpp"

namespace pn::transports::lan {

namespace ssl = boost::asio::ssl;

namespace {

std::string openssl_reason() {
  // Takes the oldest queued error, then drops the rest so they cannot colour a later call on this
  // thread.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// PKCS#8 first, then the two traditional forms.
Pkey read_key(std::span<const std::uint8_t> der) {
  const auto len = static_cast<long>(der.size());
  const unsigned char* p = der.data();
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)) {
    // The decoder moves p past what it consumed, so a 121-byte key in a 125-byte span stops 4
    // short and is rejected.
    const bool whole = p == der.data() + der.size();
    Pkey key(whole ? EVP_PKCS82PKEY(info) : nullptr);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key) return key;
  }
  for (int type : {EVP_PKEY_EC, EVP_PKEY_RSA}) {
    // Rewound for each attempt, since a successful decode advances p.
    p = der.data();
    if (EVP_PKEY* k = d2i_PrivateKey(type, nullptr, &p, len)) {
      if (p == der.data() + der.size()) return Pkey(k);
      EVP_PKEY_free(k);
    }
  }
  ERR_clear_error();
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> server_tls_config(std::span<const std::uint8_t> cert_der,
                                                        std::span<const std::uint8_t> key_der) {
  Pkey key = read_key(key_der);
  if (!key) return fail(ErrorKind::Keystore, "invalid TLS private key DER: unknown or invalid key format");
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // NO_TICKET alone still lets TLS 1.3 send stateful tickets; a count of zero stops those.
  SSL_CTX_set_num_tickets(c, 0);
  if (SSL_CTX_set1_sigalgs_list(c, kDataPlaneSigalgs) != 1)
    return fail(ErrorKind::Keystore, "build server TLS config: {}", openssl_reason());
  if (SSL_CTX_use_certificate_ASN1(c, static_cast<int>(cert_der.size()), cert_der.data()) != 1)
    return fail(ErrorKind::Keystore, "build server TLS config: {}", openssl_reason());
  // Needs the certificate loaded already, as the check compares the two public keys. The context
  // takes its own reference, so `key` may release its one on return.
  if (SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1)
    return fail(ErrorKind::Keystore, "build server TLS config: {}", openssl_reason());
  return ctx;
}

}  // namespace pn::transports::lan
