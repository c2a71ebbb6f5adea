/*
 * Converts pair-state messages to and from hex-encoded CBOR, and makes and checks the proofs they
 * carry. Encoding writes the members that the kind calls for; decoding collects members in
 * whatever order they come and then checks that the kind has what it needs. Decoding does not look
 * at whether a proof is right or how long it is: the caller passes the decoded proof and nonce to
 * verify_pair_state_proof, which recomputes the value under the shared key. kind_text supplies
 * both the wire name and the proof's label, so changing one of its texts changes both.
 */
#include "services/pair_state/message.hpp"

#include <algorithm>

#include "domain/crypto/cbor.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/panic.hpp"
#include "services/pair_state/carrier.hpp"

namespace pn::pair_state {

namespace {

// The head carries the length in bytes, not in characters.
void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  cbor::write_head(out, cbor::kText, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  cbor::write_head(out, cbor::kBytes, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// The shared reader's texts, in this message's words.
PnError in_pair_state(const PnError& e) {
  // Matches on the start of the shared reader's text, so a detail after the prefix is dropped. If
  // the reader's wording changes, the error falls through to the last line and keeps its own
  // words, still as a protocol error.
  const std::string& m = e.message();
  if (m.starts_with("unexpected end of CBOR")) return PnError::protocol("unexpected end of pair-state CBOR");
  if (m.starts_with("indefinite/reserved CBOR head")) return PnError::protocol("indefinite/reserved CBOR head in pair-state");
  if (m.starts_with("expected CBOR text string")) return PnError::protocol("expected CBOR text string in pair-state");
  if (m.starts_with("expected CBOR byte string")) return PnError::protocol("expected CBOR byte string in pair-state");
  if (m.starts_with("CBOR length exceeds buffer")) return PnError::protocol("pair-state CBOR length exceeds buffer");
  if (m.starts_with("invalid UTF-8 in CBOR text")) return PnError::protocol("invalid UTF-8 in pair-state CBOR text");
  if (m.starts_with("unsupported CBOR item")) return PnError::protocol("unsupported CBOR item in pair-state (cannot skip)");
  if (m.starts_with("CBOR nested too deeply")) return PnError::protocol("pair-state CBOR nested too deeply");
  return PnError::protocol(m);
}

}  // namespace

std::string_view kind_text(Kind kind) {
  switch (kind) {
    case Kind::Unpair: return "unpair";
    case Kind::PairCheck: return "pair-check";
    case Kind::PairAck: return "pair-ack";
  }
  // Reached only by a value outside the enum, as the switch covers each enumerator.
  return "pair-check";
}

// Members are written in the fixed order v, t, proof, nonce, so equal messages give equal bytes.
std::vector<std::uint8_t> encode_cbor(const PairStateMessage& m) {
  std::vector<std::uint8_t> out;
  // The count must equal the pairs written below: an unpair has v, t, proof and nonce, which makes
  // 4; a pair-check leaves out the proof and a pair-ack the nonce, which makes 3. A wrong count
  // would make the decoder misread the end of the map.
  cbor::write_head(out, cbor::kMap, m.kind == Kind::Unpair ? 4 : 3);
  put_text(out, "v");
  // This 1 must stay equal to kPairStateVersion, which decode_pair_state compares against.
  cbor::write_head(out, cbor::kUnsigned, 1);
  put_text(out, "t");
  put_text(out, kind_text(m.kind));
  if (m.kind != Kind::PairCheck) {
    put_text(out, "proof");
    put_bytes(out, m.proof);
  }
  if (m.kind != Kind::PairAck) {
    put_text(out, "nonce");
    put_bytes(out, m.nonce);
  }
  return out;
}

ControlMessage encode_pair_state(const PairStateMessage& message) {
  return ControlMessage(control::PairStateFrame{encoding::to_hex(encode_cbor(message))});
}

// Works in two passes of checks: the loop only gathers members, a repeated key replacing its
// earlier value, and the rules on what must be present come after the whole map is read.
Result<PairStateMessage> decode_pair_state(std::string_view payload) {
  auto bytes = encoding::from_hex(payload);
  if (!bytes) return fail(ErrorKind::Protocol, "pair-state payload is not hexadecimal");
  cbor::Reader cur(*bytes);
  auto map = cur.head();
  if (!map) return fail(in_pair_state(map.error()));
  // Only the major type is tested here; the head's argument is the number of key and value pairs.
  if (map->major != cbor::kMap) return fail(ErrorKind::Protocol, "pair-state message must be a CBOR map");
  std::optional<std::uint64_t> version;
  std::optional<std::string> type;
  std::optional<std::vector<std::uint8_t>> proof, nonce;
  for (std::uint64_t i = 0; i < map->argument; ++i) {
    auto key = cur.text();
    if (!key) return fail(in_pair_state(key.error()));
    if (*key == "v") {
      auto h = cur.head();
      if (!h) return fail(in_pair_state(h.error()));
      if (h->major != cbor::kUnsigned) return fail(ErrorKind::Protocol, "expected CBOR unsigned integer in pair-state");
      version = h->argument;
    } else if (*key == "t") {
      auto t = cur.text();
      if (!t) return fail(in_pair_state(t.error()));
      type = std::move(*t);
    } else if (*key == "proof" || *key == "nonce") {
      auto b = cur.bytes();
      if (!b) return fail(in_pair_state(b.error()));
      (*key == "proof" ? proof : nonce) = std::vector<std::uint8_t>(b->begin(), b->end());
    } else if (auto s = cur.skip(kMaxSkipDepth - 1); !s) {
      // Unknown members are tolerated, but one nested too deeply fails the whole message.
      return fail(in_pair_state(s.error()));
    }
  }
  if (!cur.at_end()) return fail(ErrorKind::Protocol, "trailing bytes after pair-state CBOR");
  if (!version) return fail(ErrorKind::Protocol, "pair-state message missing 'v'");
  // The version is judged before the kind, so a message of another version is reported as such
  // even when its "t" is missing or unknown.
  if (*version != kPairStateVersion) return fail(ErrorKind::Protocol, "unsupported pair-state version {}", *version);
  if (!type) return fail(ErrorKind::Protocol, "pair-state message missing 't'");
  PairStateMessage out;
  // Only the members the kind uses are copied. A pair-check that also carries a proof decodes
  // without error, and its proof stays empty in the result.
  if (*type == "pair-check") {
    if (!nonce) return fail(ErrorKind::Protocol, "pair-check missing 'nonce'");
    out.kind = Kind::PairCheck;
    out.nonce = std::move(*nonce);
  } else if (*type == "pair-ack") {
    // Presence is all that is required: a proof of 0 bytes passes here and fails later in
    // verify_pair_state_proof.
    if (!proof) return fail(ErrorKind::Protocol, "pair-ack missing 'proof'");
    out.kind = Kind::PairAck;
    out.proof = std::move(*proof);
  } else if (*type == "unpair") {
    if (!proof) return fail(ErrorKind::Protocol, "unpair missing 'proof'");
    if (!nonce) return fail(ErrorKind::Protocol, "unpair missing 'nonce'");
    out.kind = Kind::Unpair;
    out.proof = std::move(*proof);
    out.nonce = std::move(*nonce);
  } else {
    return fail(ErrorKind::Protocol, "unknown pair-state kind {}", *type);
  }
  return out;
}

std::array<std::uint8_t, 32> pair_state_proof(std::span<const std::uint8_t, 32> key, Kind kind,
                                              std::string_view prover_id, std::span<const std::uint8_t> nonce) {
  static constexpr std::uint8_t kSlash[1] = {'/'};
  static constexpr std::uint8_t kZero[1] = {0};
  // The zero bytes mark where the kind and the prover id end. Without them id "ab" with nonce "c"
  // would feed the same bytes as id "a" with nonce "bc". This relies on the id itself holding no
  // zero byte.
  const auto mac = crypto::hmac_sha256(key, {crypto::as_bytes(kProofLabel), kSlash, crypto::as_bytes(kind_text(kind)),
                                             kZero, crypto::as_bytes(prover_id), kZero, nonce});
  std::array<std::uint8_t, 32> out{};
  std::copy(mac.begin(), mac.end(), out.begin());
  return out;
}

bool verify_pair_state_proof(std::span<const std::uint8_t, 32> key, Kind kind, std::string_view prover_id,
                             std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> proof) {
  // The prover id must be that of the device that made the proof, not of the one checking it, or
  // the values will differ.
  const auto expected = pair_state_proof(key, kind, prover_id, nonce);
  // Rejects a proof of the wrong length, which the decoder lets through, before the constant-time
  // comparison of equal-sized buffers.
  if (proof.size() != expected.size()) return false;
  return crypto::ct_equal(proof, expected);
}

std::array<std::uint8_t, 16> random_nonce16() {
  std::array<std::uint8_t, 16> out{};
  // Stopping here keeps the zero-filled array from ever being returned as a nonce.
  if (!crypto::os_random().fill(out)) pn::panic("OS CSPRNG must be available");
  return out;
}

}  // namespace pn::pair_state
