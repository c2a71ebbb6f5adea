#pragma once
// The key-possession probe's cryptography, shared by the prover (the sending
// session) and the answerer (the receiving session). Both derive the probe
// key from the freshly agreed session key; the prover MACs a nonce, the
// answerer checks it and MACs the session id and nonce back.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"

namespace pn::crypto::probe {

inline constexpr std::string_view kProbeLabel = "pellun/probe/v1";
inline constexpr std::string_view kAckLabel = "pellun/probe-ack/v1";
inline constexpr std::string_view kProofPrefix = "probe";

using SessionKey = std::span<const std::uint8_t, 32>;
using SessionId = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 16>;

SecretKey32 probe_key(SessionKey session_key);
// HMAC(probe key, "probe" || nonce).
Digest32 proof(const SecretKey32& probe_key, ByteView nonce);
// HMAC(probe key, "pellun/probe-ack/v1" || session id || nonce).
Digest32 ack_proof(const SecretKey32& probe_key, ByteView session_id, ByteView nonce);

// The answerer's reply to a probe-proof, from the texts it received.
struct Answer {
  bool ok = false;
  std::string ack_proof;  // lowercase hex when ok, else empty
};
// The proof must equal the lowercase hex of the expected MAC exactly (an
// upper-case proof is refused). A nonce that is not hex counts as empty; a
// session id that is not 32 hex characters counts as 16 zero bytes.
Answer answer(SessionKey session_key, std::string_view session_id_text, std::string_view nonce_text,
              std::string_view proof_text);

// The prover's check of an acknowledgement proof (hex, either case): true
// when it decodes to 32 bytes equal, in constant time, to the expected MAC.
bool ack_matches(const SecretKey32& probe_key, const SessionId& session_id, const Nonce& nonce,
                 std::string_view ack_proof_text);

}  // namespace pn::crypto::probe
