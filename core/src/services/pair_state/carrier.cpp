#include "services/pair_state/carrier.hpp"

#include <optional>
#include <span>
#include <string>

#include "domain/crypto/encoding.hpp"
#include "domain/record/text.hpp"

namespace pn::pair_state {

namespace {

struct Head {
  std::uint8_t major = 0;
  std::uint64_t argument = 0;
};

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> in) : in_(in) {}

  bool at_end() const { return pos_ == in_.size(); }

  Result<Head> head() {
    if (pos_ >= in_.size()) return fail(ErrorKind::Protocol, "unexpected end of pair-state CBOR");
    const std::uint8_t initial = in_[pos_++];
    Head h{static_cast<std::uint8_t>(initial >> 5), 0};
    const std::uint8_t low = initial & 0x1f;
    if (low < 24) {
      h.argument = low;
      return h;
    }
    if (low > 27) return fail(ErrorKind::Protocol, "indefinite/reserved CBOR head in pair-state");
    auto bytes = take(std::uint64_t{1} << (low - 24));
    if (!bytes) return fail(bytes.error());
    for (auto b : *bytes) h.argument = (h.argument << 8) | b;
    return h;
  }

  Result<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (n > in_.size() - pos_) return fail(ErrorKind::Protocol, "pair-state CBOR length exceeds buffer");
    auto out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  Result<std::string> text() {
    auto h = head();
    if (!h) return fail(h.error());
    if (h->major != 3) return fail(ErrorKind::Protocol, "expected CBOR text string in pair-state");
    auto bytes = take(h->argument);
    if (!bytes) return fail(bytes.error());
    std::string s(bytes->begin(), bytes->end());
    if (!record::valid_utf8(s)) return fail(ErrorKind::Protocol, "invalid UTF-8 in pair-state CBOR text");
    return s;
  }

  // One whole item; every item takes at least one byte, so a count larger
  // than the input ends at its end.
  Status skip(int depth) {
    auto h = head();
    if (!h) return fail(h.error());
    switch (h->major) {
      case 0:
      case 1:
        return {};
      case 2:
      case 3: {
        auto bytes = take(h->argument);
        if (!bytes) return fail(bytes.error());
        return {};
      }
      case 4:
      case 5: {
        if (depth >= kMaxSkipDepth) return fail(ErrorKind::Protocol, "pair-state CBOR nested too deeply");
        const std::uint64_t per_entry = h->major == 5 ? 2 : 1;
        for (std::uint64_t i = 0; i < h->argument; ++i)
          for (std::uint64_t j = 0; j < per_entry; ++j)
            if (auto s = skip(depth + 1); !s) return s;
        return {};
      }
      default:
        return fail(ErrorKind::Protocol, "unsupported CBOR item in pair-state (cannot skip)");
    }
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<PairStateCarrier> read_carrier(std::string_view payload) {
  auto bytes = encoding::from_hex(payload);
  if (!bytes) return fail(ErrorKind::Protocol, "pair-state payload is not hexadecimal");
  Cursor cur(*bytes);
  auto map = cur.head();
  if (!map) return fail(map.error());
  if (map->major != 5) return fail(ErrorKind::Protocol, "pair-state message must be a CBOR map");
  std::optional<std::uint64_t> version;
  for (std::uint64_t i = 0; i < map->argument; ++i) {
    auto key = cur.text();
    if (!key) return fail(key.error());
    if (*key == "v") {
      auto h = cur.head();
      if (!h) return fail(h.error());
      if (h->major != 0) return fail(ErrorKind::Protocol, "expected CBOR unsigned integer in pair-state");
      version = h->argument;  // a repeated key replaces the earlier value
    } else if (auto s = cur.skip(1); !s) {
      return fail(s.error());
    }
  }
  if (!cur.at_end()) return fail(ErrorKind::Protocol, "trailing bytes after pair-state CBOR");
  if (!version) return fail(ErrorKind::Protocol, "pair-state message missing 'v'");
  if (*version != kPairStateVersion) return fail(ErrorKind::Protocol, "unsupported pair-state version {}", *version);
  return PairStateCarrier{*version, std::move(*bytes)};
}

}  // namespace pn::pair_state
