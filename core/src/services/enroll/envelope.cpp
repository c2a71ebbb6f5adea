#include "services/enroll/envelope.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "services/enroll/errors.hpp"
#include "services/enroll/keys.hpp"

namespace pn::enroll {

namespace {

class Out {
 public:
  explicit Out(std::size_t reserve) { buf_.reserve(reserve); }
  // The first length the two-byte forms cannot hold, by what it measures.
  const std::optional<std::string>& too_long() const { return too_long_; }
  void byte(std::uint8_t b) { buf_.push_back(b); }
  void bytes(std::span<const std::uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  // A length head of major type 2, 3 or 4 (base 0x40, 0x60, 0x80).
  void head(std::uint8_t base, std::size_t n, std::string_view what) {
    if (n > kMaxEnvelopeLength) {
      if (!too_long_) too_long_ = fmt::format("{} of {}", what, n);
      return;
    }
    if (n < 24) {
      byte(static_cast<std::uint8_t>(base + n));
    } else if (n < 256) {
      byte(base + 24), byte(static_cast<std::uint8_t>(n));
    } else {
      byte(base + 25), byte(static_cast<std::uint8_t>(n >> 8)), byte(static_cast<std::uint8_t>(n));
    }
  }
  void uint(std::uint64_t n) {
    if (n < 24) return byte(static_cast<std::uint8_t>(n));
    int width = n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x100000000ull ? 4 : 8;
    byte(width == 1 ? 0x18 : width == 2 ? 0x19 : width == 4 ? 0x1A : 0x1B);
    for (int i = width - 1; i >= 0; --i) byte(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  void key(std::string_view k) {
    head(0x60, k.size(), "a key");
    bytes(crypto::as_bytes(k));
  }
  void bstr(std::span<const std::uint8_t> b, std::string_view what) {
    head(0x40, b.size(), what);
    bytes(b);
  }
  void tstr(std::string_view s, std::string_view what) {
    head(0x60, s.size(), what);
    bytes(crypto::as_bytes(s));
  }
  void cert(const SignedCertBody& c) {
    byte(0xA2);
    key("sig");
    bstr(c.sig, "a signature");
    key("body");
    bstr(c.body, "a certificate body");
  }
  crypto::SecretBytes take() { return std::move(buf_); }

 private:
  crypto::SecretBytes buf_;
  std::optional<std::string> too_long_;
};

PnError env_error(std::string text) { return enroll_pn(EnrollErrorKind::Envelope, std::move(text)); }

class In {
 public:
  explicit In(std::span<const std::uint8_t> b) : b_(b) {}

  Result<std::uint8_t> byte() {
    if (pos_ >= b_.size()) return fail(env_error("envelope CBOR truncated"));
    return b_[pos_++];
  }
  // The length of a head of the given major type (base 0x40/0x60/0x80), or nothing for another head.
  Result<std::optional<std::size_t>> length(std::uint8_t base) {
    auto h = byte();
    if (!h) return std::unexpected(h.error());
    if (*h >= base && *h < base + 24) return std::optional<std::size_t>(*h - base);
    if (*h == base + 24) {
      auto n = byte();
      if (!n) return std::unexpected(n.error());
      return std::optional<std::size_t>(*n);
    }
    if (*h == base + 25) {
      auto hi = byte();
      if (!hi) return std::unexpected(hi.error());
      auto lo = byte();
      if (!lo) return std::unexpected(lo.error());
      return std::optional<std::size_t>((std::size_t{*hi} << 8) | *lo);
    }
    return std::optional<std::size_t>();
  }
  Status key(std::string_view expected) {
    auto h = byte();
    if (!h) return std::unexpected(h.error());
    if (*h != 0x60 + expected.size()) return fail(env_error("envelope CBOR: bad text-key header"));
    if (b_.size() - pos_ < expected.size()) return fail(env_error("envelope CBOR: text-key truncated"));
    const std::string_view got(reinterpret_cast<const char*>(b_.data() + pos_), expected.size());
    pos_ += expected.size();
    if (got != expected) return fail(env_error(fmt::format("envelope CBOR: expected key '{}'", expected)));
    return {};
  }
  Result<std::span<const std::uint8_t>> bstr() {
    auto n = length(0x40);
    if (!n) return std::unexpected(n.error());
    if (!*n) return fail(env_error("envelope CBOR: expected bstr"));
    if (b_.size() - pos_ < **n) return fail(env_error("envelope CBOR: bstr truncated"));
    auto out = b_.subspan(pos_, **n);
    pos_ += **n;
    return out;
  }
  template <std::size_t N>
  Result<std::array<std::uint8_t, N>> fixed() {
    auto b = bstr();
    if (!b) return std::unexpected(b.error());
    if (b->size() != N) return fail(env_error(fmt::format("envelope CBOR: expected {}-byte bstr", N)));
    std::array<std::uint8_t, N> out{};
    std::copy(b->begin(), b->end(), out.begin());
    return out;
  }
  Result<std::string> tstr() {
    auto n = length(0x60);
    if (!n) return std::unexpected(n.error());
    if (!*n) return fail(env_error("envelope CBOR: expected tstr"));
    if (b_.size() - pos_ < **n) return fail(env_error("envelope CBOR: tstr truncated"));
    std::string out(reinterpret_cast<const char*>(b_.data() + pos_), **n);
    pos_ += **n;
    if (!utf8(out)) return fail(env_error("envelope CBOR: tstr not utf-8"));
    return out;
  }
  Result<std::size_t> array() {
    auto n = length(0x80);
    if (!n) return std::unexpected(n.error());
    if (!*n) return fail(env_error("envelope CBOR: expected array"));
    return **n;
  }
  Result<std::uint64_t> uint() {
    auto h = byte();
    if (!h) return std::unexpected(h.error());
    if (*h < 24) return std::uint64_t{*h};
    int width = *h == 0x18 ? 1 : *h == 0x19 ? 2 : *h == 0x1A ? 4 : *h == 0x1B ? 8 : 0;
    if (width == 0) return fail(env_error("envelope CBOR: expected uint"));
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      v = (v << 8) | *b;
    }
    return v;
  }
  Result<SignedCertBody> cert() {
    auto h = byte();
    if (!h) return std::unexpected(h.error());
    if (*h != 0xA2) return fail(env_error("envelope CBOR: expected map header"));
    if (auto k = key("sig"); !k) return std::unexpected(k.error());
    SignedCertBody c;
    auto sig = fixed<64>();
    if (!sig) return std::unexpected(sig.error());
    c.sig = *sig;
    if (auto k = key("body"); !k) return std::unexpected(k.error());
    auto body = bstr();
    if (!body) return std::unexpected(body.error());
    c.body.assign(body->begin(), body->end());
    return c;
  }

 private:
  static bool utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (n == 0 || i + n > s.size()) return false;
      for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
      i += n;
    }
    return true;
  }
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<crypto::SecretBytes> encode_credential(const EnrollCredential& c) {
  Out o(c.cert.body.size() + 128);
  o.byte(c.profile.empty() ? 0xA4 : 0xA5);
  o.key("aid");
  o.bstr(c.aid, "the account key");
  o.key("cert");
  o.cert(c.cert);
  o.key("seed");
  o.bstr(c.seed.span(), "the seed");
  o.key("roster");
  o.head(0x80, c.roster.size(), "a roster");
  for (const auto& r : c.roster) o.cert(r);
  if (!c.profile.empty()) {
    o.key("profile");
    o.head(0x80, c.profile.size(), "a profile");
    for (const auto& e : c.profile) {
      o.byte(0x83);
      o.tstr(e.key, "a profile key");
      o.tstr(e.value, "a profile value");
      o.uint(e.number);
    }
  }
  // A length cut to two bytes would seal an envelope the reader takes apart wrongly.
  if (const auto& what = o.too_long(); what) {
    return fail(enroll_pn(EnrollErrorKind::SealFailed,
                          fmt::format("credential envelope seal failed: {} is past the envelope's limit of {}", *what,
                                      kMaxEnvelopeLength)));
  }
  return o.take();
}

Result<EnrollCredential> decode_credential(std::span<const std::uint8_t> plaintext) {
  In in(plaintext);
  auto head = in.byte();
  if (!head) return std::unexpected(head.error());
  if (*head < 0xA0 || *head > 0xB7) return fail(env_error("envelope CBOR: expected map header"));
  const std::size_t entries = *head - 0xA0;
  if (entries != 4 && entries != 5) return fail(env_error(fmt::format("envelope CBOR: unexpected map size {}", entries)));
  EnrollCredential c;
  if (auto k = in.key("aid"); !k) return std::unexpected(k.error());
  auto aid = in.fixed<32>();
  if (!aid) return std::unexpected(aid.error());
  c.aid = *aid;
  if (auto k = in.key("cert"); !k) return std::unexpected(k.error());
  auto cert = in.cert();
  if (!cert) return std::unexpected(cert.error());
  c.cert = std::move(*cert);
  if (auto k = in.key("seed"); !k) return std::unexpected(k.error());
  auto seed = in.fixed<32>();
  if (!seed) return std::unexpected(seed.error());
  c.seed = crypto::SecretKey32(std::span<const std::uint8_t, 32>(*seed));
  crypto::secure_zero(seed->data(), seed->size());
  if (auto k = in.key("roster"); !k) return std::unexpected(k.error());
  auto n = in.array();
  if (!n) return std::unexpected(n.error());
  if (*n > kMaxRoster) return fail(env_error(fmt::format("envelope roster too large ({} > {})", *n, kMaxRoster)));
  for (std::size_t i = 0; i < *n; ++i) {
    auto r = in.cert();
    if (!r) return std::unexpected(r.error());
    c.roster.push_back(std::move(*r));
  }
  if (entries == 5) {
    if (auto k = in.key("profile"); !k) return std::unexpected(k.error());
    auto m = in.array();
    if (!m) return std::unexpected(m.error());
    if (*m > kMaxProfile) return fail(env_error(fmt::format("envelope profile too large ({} > {})", *m, kMaxProfile)));
    for (std::size_t i = 0; i < *m; ++i) {
      auto len = in.array();
      if (!len) return std::unexpected(len.error());
      if (*len != 3) return fail(env_error(fmt::format("envelope CBOR: expected {}-array, got {}", 3, *len)));
      ProfileEntry e;
      auto key = in.tstr();
      if (!key) return std::unexpected(key.error());
      auto value = in.tstr();
      if (!value) return std::unexpected(value.error());
      auto number = in.uint();
      if (!number) return std::unexpected(number.error());
      if (key->size() > kMaxProfileKey || value->size() > kMaxProfileValue)
        return fail(env_error("envelope profile key/value too long"));
      c.profile.push_back(ProfileEntry{std::move(*key), std::move(*value), *number});
    }
  }
  return c;
}

Result<crypto::Bytes> seal_credential(std::span<const std::uint8_t, 32> k_enroll, std::span<const std::uint8_t> aad,
                                      const EnrollCredential& credential) {
  auto plain = encode_credential(credential);
  if (!plain) return std::unexpected(plain.error());
  return crypto::aead::seal(k_enroll, kEnvelopeNonce, aad, *plain);
}

Result<EnrollCredential> open_credential(std::span<const std::uint8_t, 32> k_enroll, std::span<const std::uint8_t> aad,
                                         std::span<const std::uint8_t> envelope) {
  auto plain = crypto::aead::open(k_enroll, kEnvelopeNonce, aad, envelope);
  if (!plain) return fail(enroll_pn(EnrollErrorKind::ProofFailed, "credential envelope failed to open (B.9.4)"));
  return decode_credential(*plain);
}

}  // namespace pn::enroll
