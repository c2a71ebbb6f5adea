/*
 * Decodes a hex payload and walks its CBOR map once, checking only the framing and the version,
 * then returns the version with the raw bytes for a later, fuller read.
 */
#include "services/pair_state/carrier.hpp"

#include <optional>
#include <span>
#include <string>

#include "domain/crypto/cbor.hpp"
#include "domain/crypto/encoding.hpp"

namespace pn::pair_state {

Result<PairStateCarrier> read_carrier(std::string_view payload) {
  auto bytes = encoding::from_hex(payload);
  if (!bytes) return fail(ErrorKind::Protocol, "pair-state payload is not hexadecimal");
  cbor::Reader cur(*bytes);
  auto map = cur.head();
  if (!map) return fail(map.error());
  if (map->major != cbor::kMap) return fail(ErrorKind::Protocol, "pair-state message must be a CBOR map");
  std::optional<std::uint64_t> version;
  // Each round consumes one key and its value, so a count larger than the entries present ends in
  // a read error.
  for (std::uint64_t i = 0; i < map->argument; ++i) {
    auto key = cur.text();
    if (!key) return fail(key.error());
    if (*key == "v") {
      auto h = cur.head();
      if (!h) return fail(h.error());
      if (h->major != cbor::kUnsigned) return fail(ErrorKind::Protocol, "expected CBOR unsigned integer");
      version = h->argument;  // a repeated key replaces the earlier value
    } else if (auto s = cur.skip(kMaxSkipDepth - 1); !s) {
      // Members other than "v", even known ones such as "t", are stepped over unread. They get 16
      // - 1 = 15 levels, as they already sit inside the outer map.
      return fail(s.error());
    }
  }
  if (!cur.at_end()) return fail(ErrorKind::Protocol, "trailing bytes after pair-state CBOR");
  if (!version) return fail(ErrorKind::Protocol, "pair-state message missing 'v'");
  if (*version != kPairStateVersion) return fail(ErrorKind::Protocol, "unsupported pair-state version {}", *version);
  // The buffer is moved out only after the last read through cur.
  return PairStateCarrier{*version, std::move(*bytes)};
}

}  // namespace pn::pair_state
