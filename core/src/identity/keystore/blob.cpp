/*
 * Turns key material into a flat plaintext and back, and opens its encrypted form. open
 * authenticates and decrypts, then hands the plaintext to decode, which reads the fields in the
 * order encode writes them. The layout has no tags, so both must change together. Optional parts
 * sit at the end: a blob may stop after the X25519 pair, the local secret, the confirmed byte or
 * the escrow version.
 */
#include "identity/keystore/blob.hpp"

#include <algorithm>
#include <limits>

namespace pn {

bool is_nonzero_seed(std::span<const std::uint8_t, 32> seed) {
  // The loop visits all 32 bytes, and volatile keeps the compiler from stopping early, so timing
  // does not show where the first non-zero byte sits.
  volatile std::uint8_t acc = 0;
  for (auto b : seed) acc = static_cast<std::uint8_t>(acc | b);
  return acc != 0;
}

bool KeyMaterial::has_account() const { return is_nonzero_seed(account_seed.span()); }

}  // namespace pn

namespace pn::keystore_blob {

namespace {

// Big-endian, matching take_be: 300 is written as 00 00 01 2C.
void put_u32(crypto::SecretBytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

template <class Span>
void put(crypto::SecretBytes& out, const Span& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

  Result<std::span<const std::uint8_t>> take(std::size_t n) {
    // Tested first so that pos_ + n below cannot wrap and pass the bounds check. A failed take
    // leaves the position unchanged.
    if (n > std::numeric_limits<std::size_t>::max() - pos_) return fail(ErrorKind::Keystore, "length overflow in keystore blob");
    if (pos_ + n > data_.size()) return fail(ErrorKind::Keystore, "truncated keystore blob");
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Status take_into(std::span<std::uint8_t> out) {
    auto r = take(out.size());
    if (!r) return fail(r.error());
    std::copy(r->begin(), r->end(), out.begin());
    return {};
  }
  // Meant for at most 8 bytes; with more, the leading ones would be shifted out.
  Result<std::uint64_t> take_be(std::size_t n) {
    auto r = take(n);
    if (!r) return fail(r.error());
    std::uint64_t v = 0;
    for (auto b : *r) v = (v << 8) | b;
    return v;
  }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace

crypto::SecretBytes encode(const KeyMaterial& m) {
  crypto::SecretBytes out;
  // Room for six 32-byte fields, two 4-byte lengths, the DER data and the recovery tail, so the
  // buffer need not grow and copy secrets on the way.
  out.reserve(32 * 6 + 8 + m.tls_key_der.size() + m.tls_cert_der.size() + 25);
  put(out, m.account_seed.span());
  put(out, m.device_seed.span());
  put(out, m.device_pub);
  put_u32(out, static_cast<std::uint32_t>(m.tls_key_der.size()));
  put(out, m.tls_key_der);
  put_u32(out, static_cast<std::uint32_t>(m.tls_cert_der.size()));
  put(out, m.tls_cert_der);
  put(out, m.x25519_secret.span());
  put(out, m.x25519_pub);
  put(out, m.local_secret.span());
  // No marker is written for a missing record; decode recognises it by the blob ending here.
  if (m.recovery) {
    put(out, m.recovery->entropy.span());
    out.push_back(m.recovery->confirmed ? 1 : 0);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(m.recovery->escrow_version >> shift));
  }
  return out;
}

// Binds header and salt to the ciphertext: a change in either makes open fail.
std::vector<std::uint8_t> associated_data(Header header, Salt salt) {
  std::vector<std::uint8_t> aad(kHeaderLen + kSaltLen);
  std::copy(header.begin(), header.end(), aad.begin());
  std::copy(salt.begin(), salt.end(), aad.begin() + kHeaderLen);
  return aad;
}

Result<KeyMaterial> decode(std::span<const std::uint8_t> plaintext, crypto::RandomSource& random) {
  Cursor c(plaintext);
  KeyMaterial m;
  if (auto r = c.take_into(m.account_seed.span()); !r) return fail(r.error());
  if (auto r = c.take_into(m.device_seed.span()); !r) return fail(r.error());
  if (auto r = c.take_into(m.device_pub); !r) return fail(r.error());
  for (int field = 0; field < 2; ++field) {
    auto len = c.take_be(4);
    if (!len) return fail(len.error());
    auto bytes = c.take(static_cast<std::size_t>(*len));
    if (!bytes) return fail(bytes.error());
    if (field == 0)
      m.tls_key_der.assign(bytes->begin(), bytes->end());
    else
      m.tls_cert_der.assign(bytes->begin(), bytes->end());
  }
  if (auto r = c.take_into(m.x25519_secret.span()); !r) return fail(r.error());
  if (auto r = c.take_into(m.x25519_pub); !r) return fail(r.error());
  if (c.at_end()) {
    // Records written before the local secret existed get one now; it is
    // stored with the next install.
    if (auto r = random.fill(m.local_secret.span()); !r) return fail(ErrorKind::Keystore, "rng: {}", r.error());
    return m;
  }
  if (auto r = c.take_into(m.local_secret.span()); !r) return fail(r.error());
  // The blob ends before any recovery record, so m.recovery stays unset.
  if (c.at_end()) return m;
  RecoveryRecord rec;
  if (auto r = c.take_into(rec.entropy.span()); !r) return fail(r.error());
  auto confirmed = c.take(1);
  if (!confirmed) return fail(confirmed.error());
  // Any non-zero byte counts as confirmed, though encode writes only 1.
  rec.confirmed = (*confirmed)[0] != 0;
  // A record may end at the confirmed byte; escrow_version then keeps its default. Otherwise
  // exactly eight more bytes must follow.
  if (!c.at_end()) {
    auto v = c.take_be(8);
    if (!v) return fail(v.error());
    rec.escrow_version = *v;
  }
  if (!c.at_end()) return fail(ErrorKind::Keystore, "trailing bytes in keystore blob");
  m.recovery = std::move(rec);
  return m;
}

Result<KeyMaterial> open(std::span<const std::uint8_t, 32> file_key, Header header, Salt salt,
                         std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> ciphertext,
                         crypto::RandomSource& random) {
  const crypto::SecretKey32 key(file_key);
  auto plain = crypto::aead::open(key.span(), nonce, associated_data(header, salt), ciphertext);
  // Authentication fails the same way for a wrong key and for altered data, so one message covers
  // both.
  if (!plain) return fail(ErrorKind::Keystore, "wrong passphrase or corrupt keystore");
  return decode(*plain, random);
}

}  // namespace pn::keystore_blob
