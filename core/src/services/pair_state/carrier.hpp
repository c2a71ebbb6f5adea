#pragma once
// The framing checks of a received "pair-state" carrier: its payload is the
// hexadecimal form of one CBOR map whose "v" is 1. What the map says beyond
// that (the kind and its members) is the pair-state engine's to read; a
// carrier that fails here is dropped before the engine sees it.

#include <cstdint>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn::pair_state {

inline constexpr std::uint64_t kPairStateVersion = 1;
// Arrays and maps under unknown keys are skipped; deeper than this they are
// taken as malformed rather than followed.
inline constexpr int kMaxSkipDepth = 16;

struct PairStateCarrier {
  std::uint64_t version = 0;
  std::vector<std::uint8_t> cbor;  // the whole map, as received
};

// Protocol errors with fixed texts: "pair-state message must be a CBOR map",
// "pair-state message missing 'v'", "unsupported pair-state version {}",
// "trailing bytes after pair-state CBOR", ...
Result<PairStateCarrier> read_carrier(std::string_view payload);

}  // namespace pn::pair_state
