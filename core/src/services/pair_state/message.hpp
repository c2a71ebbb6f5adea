#pragma once
// The pair-state message: "unpair", "pair-check" or "pair-ack" as a small
// CBOR map, hex-encoded into a "pair-state" control carrier, and its proof.
//
// A proof is an HMAC under the pairing key over a label that names the
// message kind and the device that makes the proof, then the nonce, so an
// answer to a pair-check can never be replayed as an unpair, nor a proof
// reflected back to the device that made it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"

namespace pn::pair_state {

enum class Kind : std::uint8_t { Unpair, PairCheck, PairAck };
std::string_view kind_text(Kind kind);

struct PairStateMessage {
  Kind kind = Kind::PairCheck;
  std::vector<std::uint8_t> proof;  // unpair, pair-ack
  std::vector<std::uint8_t> nonce;  // unpair, pair-check
  friend bool operator==(const PairStateMessage&, const PairStateMessage&) = default;
};

std::vector<std::uint8_t> encode_cbor(const PairStateMessage& message);
// The "pair-state" carrier: the CBOR as lowercase hex.
ControlMessage encode_pair_state(const PairStateMessage& message);
// Protocol errors with the fixed texts ("pair-state message must be a CBOR
// map", "unexpected end of pair-state CBOR", ...); unknown members are
// skipped down to a bounded depth.
Result<PairStateMessage> decode_pair_state(std::string_view payload);

inline constexpr std::string_view kProofLabel = "pellun/pair-state-proof/v1";

// HMAC-SHA256(pairing key, label || "/" kind || 0 || prover device id || 0 || nonce).
std::array<std::uint8_t, 32> pair_state_proof(std::span<const std::uint8_t, 32> key, Kind kind,
                                              std::string_view prover_id, std::span<const std::uint8_t> nonce);
// Exactly 32 bytes equal to the proof, compared over all of them.
bool verify_pair_state_proof(std::span<const std::uint8_t, 32> key, Kind kind, std::string_view prover_id,
                             std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> proof);

// 16 bytes of the OS source; a failing source ends the process.
std::array<std::uint8_t, 16> random_nonce16();

}  // namespace pn::pair_state
