#pragma once
// The TLS settings every client of the account and signalling servers
// shares: TLS 1.2 at least, the system trust store (and SSL_CERT_FILE,
// refused when it cannot be read), the peer verified.

#include <string>

#include "domain/pn_error.hpp"

struct ssl_ctx_st;

namespace pn::server_api {

Status configure_client_tls(ssl_ctx_st* ctx);
// The oldest queued OpenSSL error as text, and the queue cleared.
std::string openssl_error_text();
// Whether `host` is an IP address rather than a name (no SNI, IP checked).
bool is_ip_literal(const std::string& host);

}  // namespace pn::server_api
