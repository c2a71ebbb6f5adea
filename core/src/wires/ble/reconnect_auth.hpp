#pragma once
// The reconnect proofs of two paired devices over a BLE link: the dialler
// (opener) proves the pairing key inside its challenge, the other side inside
// its answer. Both are HMAC-SHA256 under the shared pairing key with a label
// of their own, so neither proof can stand in for the other.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/crypto/primitives.hpp"

namespace pn::wires::ble {

inline constexpr std::string_view kOpenerLabel = "pellun/ble-reconnect-opener/v1";
inline constexpr std::string_view kAnswerLabel = "pellun/ble-reconnect-auth/v1";
inline constexpr std::size_t kAuthenticatedConnCap = 100;
inline constexpr std::size_t kReconnectChallengeCap = 100;

using PairingKey = std::array<std::uint8_t, 32>;

struct AuthenticatedConn {
  std::string conn;
  std::optional<std::string> friend_account;
  bool pairing_proven = false;
};

crypto::Digest32 opener_proof(const PairingKey& key, std::string_view claimed_device_id,
                              std::span<const std::uint8_t> challenge);
crypto::Digest32 answer_proof(const PairingKey& key, std::span<const std::uint8_t> challenge);
// The hex text decodes to exactly 32 bytes equal to `expected`, compared in
// constant time.
bool proof_matches(const crypto::Digest32& expected, std::string_view hex);
// A received challenge's bytes: none for bad hex, an odd length or nothing.
std::optional<std::vector<std::uint8_t>> decode_challenge(std::string_view hex);
// The opener's proof inside a challenge is the claimed device's under `key`.
bool opener_proven(const PairingKey& key, std::string_view claimed_device_id, std::span<const std::uint8_t> challenge,
                   std::string_view proof_hex);

}  // namespace pn::wires::ble
