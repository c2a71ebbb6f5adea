#pragma once
// The check of a session hello's signed ephemeral key: the peer's device key
// must have signed the session binding of this session id, ephemeral key and
// TLS certificate fingerprint.

#include <cstdint>
#include <span>

#include "domain/crypto/primitives.hpp"
#include "domain/pn_error.hpp"

namespace pn::session_bind {

// VerificationFailed "device pubkey not a valid point" or "session-hello
// eph_sig verification failed".
Status verify_hello_eph_sig(const crypto::PublicKey32& device_pub, std::span<const std::uint8_t, 16> session_id,
                            const crypto::PublicKey32& eph_pub, std::span<const std::uint8_t, 32> tls_cert_fp,
                            const crypto::Signature64& signature);

}  // namespace pn::session_bind
