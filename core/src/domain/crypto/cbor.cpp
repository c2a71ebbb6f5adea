#include "domain/crypto/cbor.hpp"

#include "domain/record/text.hpp"

namespace pn::cbor {

void write_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t argument) {
  const auto top = static_cast<std::uint8_t>(major << 5);
  auto be = [&](int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
  };
  if (argument < 24) {
    out.push_back(static_cast<std::uint8_t>(top | argument));
  } else if (argument <= 0xFF) {
    out.push_back(top | 24);
    be(1);
  } else if (argument <= 0xFFFF) {
    out.push_back(top | 25);
    be(2);
  } else if (argument <= 0xFFFFFFFF) {
    out.push_back(top | 26);
    be(4);
  } else {
    out.push_back(top | 27);
    be(8);
  }
}

void write_text(std::vector<std::uint8_t>& out, std::string_view text) {
  write_head(out, kText, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void write_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  write_head(out, kBytes, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

Result<Head> Reader::head() {
  if (at_end()) return fail(ErrorKind::Protocol, "unexpected end of CBOR");
  const std::uint8_t first = input_[pos_++];
  Head h{static_cast<std::uint8_t>(first >> 5), static_cast<std::uint64_t>(first & 0x1F)};
  if (h.argument < 24) return h;
  if (h.argument > 27) return fail(ErrorKind::Protocol, "indefinite/reserved CBOR head");
  const std::size_t n = std::size_t{1} << (h.argument - 24);
  h.argument = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (at_end()) return fail(ErrorKind::Protocol, "unexpected end of CBOR");
    h.argument = h.argument << 8 | input_[pos_++];
  }
  return h;
}

Result<std::span<const std::uint8_t>> Reader::payload(std::uint64_t length) {
  if (length > remaining()) return fail(ErrorKind::Protocol, "CBOR length exceeds buffer");
  auto out = input_.subspan(pos_, static_cast<std::size_t>(length));
  pos_ += static_cast<std::size_t>(length);
  return out;
}

Result<std::string> Reader::text() {
  auto h = head();
  if (!h) return fail(h.error());
  if (h->major != kText) return fail(ErrorKind::Protocol, "expected CBOR text string");
  auto p = payload(h->argument);
  if (!p) return fail(p.error());
  std::string s(p->begin(), p->end());
  if (!record::valid_utf8(s)) return fail(ErrorKind::Protocol, "invalid UTF-8 in CBOR text");
  return s;
}

Result<std::span<const std::uint8_t>> Reader::bytes() {
  auto h = head();
  if (!h) return fail(h.error());
  if (h->major != kBytes) return fail(ErrorKind::Protocol, "expected CBOR byte string");
  return payload(h->argument);
}

Status Reader::skip(int max_depth) {
  auto h = head();
  if (!h) return fail(h.error());
  switch (h->major) {
    case kUnsigned:
    case kNegative:
      return {};
    case kBytes:
    case kText:
      if (auto p = payload(h->argument); !p) return fail(p.error());
      return {};
    case kArray:
    case kMap: {
      if (max_depth <= 0) return fail(ErrorKind::Protocol, "CBOR nested too deeply");
      // Every item takes at least one byte, so a count beyond the input ends
      // at its end rather than looping on.
      const std::uint64_t per_entry = h->major == kMap ? 2 : 1;
      for (std::uint64_t i = 0; i < h->argument; ++i)
        for (std::uint64_t j = 0; j < per_entry; ++j)
          if (auto s = skip(max_depth - 1); !s) return s;
      return {};
    }
    default:
      return fail(ErrorKind::Protocol, "unsupported CBOR item (cannot skip)");
  }
}

}  // namespace pn::cbor
