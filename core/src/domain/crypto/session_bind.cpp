#include "domain/crypto/session_bind.hpp"

#include "domain/crypto/kex.hpp"

namespace pn::session_bind {

Status verify_hello_eph_sig(const crypto::PublicKey32& device_pub, std::span<const std::uint8_t, 16> session_id,
                            const crypto::PublicKey32& eph_pub, std::span<const std::uint8_t, 32> tls_cert_fp,
                            const crypto::Signature64& signature) {
  const auto binding = session_kex::bind_transcript(session_id, eph_pub, tls_cert_fp);
  if (!crypto::ed25519_point_decompresses(device_pub))
    return fail(ErrorKind::VerificationFailed, "device pubkey not a valid point");
  if (!crypto::ed25519_verify(device_pub, binding, signature))
    return fail(ErrorKind::VerificationFailed, "session-hello eph_sig verification failed");
  return {};
}

}  // namespace pn::session_bind
