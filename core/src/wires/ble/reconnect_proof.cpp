// The reconnect proofs and the readers of a received challenge and proof:
// what the radio brings in before anything is authenticated.
#include "domain/crypto/encoding.hpp"
#include "wires/ble/reconnect_auth.hpp"

namespace pn::wires::ble {

crypto::Digest32 opener_proof(const PairingKey& key, std::string_view claimed_device_id,
                              std::span<const std::uint8_t> challenge) {
  return crypto::hmac_sha256(crypto::ByteView(key), {crypto::as_bytes(kOpenerLabel), crypto::as_bytes(claimed_device_id),
                                                     crypto::ByteView(challenge)});
}

crypto::Digest32 answer_proof(const PairingKey& key, std::span<const std::uint8_t> challenge) {
  return crypto::hmac_sha256(crypto::ByteView(key), {crypto::as_bytes(kAnswerLabel), crypto::ByteView(challenge)});
}

bool proof_matches(const crypto::Digest32& expected, std::string_view hex) {
  auto got = encoding::from_hex(hex);
  if (!got || got->size() != expected.size()) return false;
  return crypto::ct_equal(crypto::ByteView(expected), crypto::ByteView(*got));
}

std::optional<std::vector<std::uint8_t>> decode_challenge(std::string_view hex) {
  auto bytes = encoding::from_hex(hex);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

bool opener_proven(const PairingKey& key, std::string_view claimed_device_id, std::span<const std::uint8_t> challenge,
                   std::string_view proof_hex) {
  return proof_matches(opener_proof(key, claimed_device_id, challenge), proof_hex);
}

}  // namespace pn::wires::ble
