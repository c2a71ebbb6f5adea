#include "domain/crypto/probe.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"

namespace pn::crypto::probe {

SecretKey32 probe_key(SessionKey session_key) { return kdf::hkdf_expand32(session_key, kProbeLabel); }

Digest32 proof(const SecretKey32& probe_key, ByteView nonce) {
  return hmac_sha256(probe_key, {as_bytes(kProofPrefix), nonce});
}

Digest32 ack_proof(const SecretKey32& probe_key, ByteView session_id, ByteView nonce) {
  return hmac_sha256(probe_key, {as_bytes(kAckLabel), session_id, nonce});
}

Answer answer(SessionKey session_key, std::string_view session_id_text, std::string_view nonce_text,
              std::string_view proof_text) {
  const SecretKey32 key = probe_key(session_key);
  const Bytes nonce = encoding::from_hex(nonce_text).value_or(Bytes{});
  const std::string expected = encoding::to_hex(proof(key, nonce));
  Answer a;
  a.ok = ct_equal(as_bytes(expected), as_bytes(proof_text));
  if (a.ok) {
    const SessionId sid = encoding::from_hex_array<16>(session_id_text).value_or(SessionId{});
    a.ack_proof = encoding::to_hex(ack_proof(key, sid, nonce));
  }
  return a;
}

bool ack_matches(const SecretKey32& probe_key, const SessionId& session_id, const Nonce& nonce,
                 std::string_view ack_proof_text) {
  const auto got = encoding::from_hex(ack_proof_text);
  if (!got || got->size() != 32) return false;
  const Digest32 expected = ack_proof(probe_key, session_id, nonce);
  return ct_equal(expected, *got);
}

}  // namespace pn::crypto::probe
