#pragma once
// The data-plane server's TLS configuration: TLS 1.3 and 1.2, the library's
// default suites and groups, one certificate with its key, no client
// certificate asked for, no ALPN, no resumption (no session cache, no
// tickets), no key logging.

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/ssl/context.hpp>

#include "domain/pn_error.hpp"

namespace pn::transports::lan {

// Keystore "invalid TLS private key DER: {}" (not PKCS#8, SEC1 or PKCS#1),
// "build server TLS config: {}" (the key or certificate is refused).
Result<std::shared_ptr<boost::asio::ssl::context>> server_tls_config(std::span<const std::uint8_t> cert_der,
                                                                     std::span<const std::uint8_t> key_der);

}  // namespace pn::transports::lan
