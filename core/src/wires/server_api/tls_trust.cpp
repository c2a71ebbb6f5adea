#include "wires/server_api/tls_trust.hpp"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace pn::server_api {

std::string openssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

Status configure_client_tls(ssl_ctx_st* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return fail(ErrorKind::Transport, "tls: {}", openssl_error_text());
  // The system store, through OpenSSL's default paths; these honour
  // SSL_CERT_FILE and SSL_CERT_DIR.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1)
    return fail(ErrorKind::Transport, "tls trust store: {}", openssl_error_text());
  // A named trust file that cannot be read would leave the client with no
  // roots at all, silently: refuse it here.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    if (SSL_CTX_load_verify_locations(ctx, file, nullptr) != 1)
      return fail(ErrorKind::Transport, "tls trust store: cannot load SSL_CERT_FILE {}: {}", file,
                  openssl_error_text());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

}  // namespace pn::server_api
