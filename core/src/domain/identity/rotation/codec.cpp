/*
 * Turns the parts of an account rotation into the exact bytes that are signed and sealed, and
 * reads sealed ones back. Sealing runs from x25519_shared through seal_key to seal_entry, with
 * encode_seal_plaintext as the payload and seal_aad as the bound context; opening derives the same
 * key and context, then hands the plaintext to decode_seal_plaintext. Both ends must build
 * identical bytes, so labels, field order and shortest-form integers are part of the format. The
 * functions keep no state between calls.
 */
#include "domain/identity/rotation/codec.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/record/text.hpp"

namespace pn::rotation::codec {

namespace {

// Shortest-form CBOR head into any byte container (secret ones included).
template <class Out>
void head(Out& out, std::uint8_t major, std::uint64_t arg) {
  // The major type fills the top three bits; the low five hold a value below 24 or the code of the
  // length that follows. A 32-byte string starts 0x58 0x20, and one of 300 bytes 0x59 0x01 0x2C.
  const auto mt = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    out.push_back(static_cast<std::uint8_t>(mt | arg));
    return;
  }
  int bytes = 8;
  std::uint8_t ai = 27;
  if (arg <= 0xFF) {
    bytes = 1;
    ai = 24;
  } else if (arg <= 0xFFFF) {
    bytes = 2;
    ai = 25;
  } else if (arg <= 0xFFFFFFFFull) {
    bytes = 4;
    ai = 26;
  }
  out.push_back(static_cast<std::uint8_t>(mt | ai));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

template <class Out>
void text(Out& out, std::string_view s) {
  head(out, 3, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

template <class Out, class In>
void bstr(Out& out, const In& bytes) {
  head(out, 2, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Raw bytes with no CBOR head, for parts joined without a length of their own; bstr is the form
// that carries one.
template <class Out>
void append(Out& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}
template <class Out, class In>
void append(Out& out, const In& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

struct Head {
  std::uint8_t major = 0;
  std::uint64_t arg = 0;
};

// The reader of the seal plaintext, with its own texts.
class Reader {
 public:
  // Holds a view only: the input must outlive the reader and the spans it returns.
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  Result<Head> read_head() {
    if (pos_ >= in_.size()) return fail(ErrorKind::Protocol, "CBOR underrun");
    const std::uint8_t b = in_[pos_++];
    Head h{static_cast<std::uint8_t>(b >> 5), static_cast<std::uint64_t>(b & 0x1F)};
    if (h.arg < 24) return h;
    // 24 to 27 announce 1, 2, 4 or 8 bytes of argument; 28 to 30 are reserved and 31 marks an
    // indefinite length, which this format does not take.
    if (h.arg >= 28) return fail(ErrorKind::Protocol, "non-definite CBOR length");
    const std::size_t n = std::size_t{1} << (h.arg - 24);
    if (in_.size() - pos_ < n) return fail(ErrorKind::Protocol, "CBOR underrun");
    h.arg = 0;
    for (std::size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | in_[pos_++];
    return h;
  }
  Result<std::span<const std::uint8_t>> payload(std::uint64_t n) {
    // Compared with what is left rather than as pos_ + n: n comes from the input and may be near
    // 2^64, where the sum would wrap.
    if (n > in_.size() - pos_) return fail(ErrorKind::Protocol, "CBOR underrun");
    auto out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  // Gives the number of pairs the map claims; callers compare it with the count they expect before
  // reading entries.
  Result<std::uint64_t> map_head() {
    auto h = read_head();
    if (!h) return fail(h.error());
    if (h->major != 5) return fail(ErrorKind::Protocol, "expected CBOR map");
    return h->arg;
  }
  Result<std::string> read_text() {
    auto h = read_head();
    if (!h) return fail(h.error());
    if (h->major != 3) return fail(ErrorKind::Protocol, "expected CBOR text string");
    auto p = payload(h->arg);
    if (!p) return fail(p.error());
    std::string s(p->begin(), p->end());
    if (!record::valid_utf8(s)) return fail(ErrorKind::Protocol, "invalid UTF-8 in CBOR text");
    return s;
  }
  Result<std::span<const std::uint8_t>> read_bytes() {
    auto h = read_head();
    if (!h) return fail(h.error());
    if (h->major != 2) return fail(ErrorKind::Protocol, "expected CBOR byte string");
    return payload(h->arg);
  }
  bool at_end() const { return pos_ == in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

struct CertWrapper {
  crypto::Bytes body;
  crypto::Signature64 sig{};
};

// Takes the two entries in either order. Two rounds over two keys also settle duplicates: a second
// sig overwrites the first and leaves body missing, which fails below.
Result<CertWrapper> decode_cert_wrapper(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto n = r.map_head();
  if (!n) return fail(n.error());
  if (*n != 2) return fail(ErrorKind::Protocol, "CBOR-cert must have 2 fields, got {}", *n);
  std::optional<crypto::Bytes> body;
  std::optional<crypto::Signature64> sig;
  for (int i = 0; i < 2; ++i) {
    auto key = r.read_text();
    if (!key) return fail(key.error());
    auto value = r.read_bytes();
    if (!value) return fail(value.error());
    if (*key == "sig") {
      // Checked before the copy, which writes as many bytes as the value has into a 64-byte array.
      if (value->size() != 64) return fail(ErrorKind::Protocol, "expected 64-byte bstr, got {}", value->size());
      sig.emplace();
      std::copy(value->begin(), value->end(), sig->begin());
    } else if (*key == "body") {
      body.emplace(value->begin(), value->end());
    } else {
      return fail(ErrorKind::Protocol, "unexpected CBOR-cert key {}", *key);
    }
  }
  if (!r.at_end()) return fail(ErrorKind::Protocol, "trailing bytes in CBOR-cert");
  if (!body) return fail(ErrorKind::Protocol, "CBOR-cert missing body");
  if (!sig) return fail(ErrorKind::Protocol, "CBOR-cert missing sig");
  return CertWrapper{std::move(*body), *sig};
}

}  // namespace

// Stops at the first malformed field. keys[i] and envs[i] come from the same sealed entry, so the
// two must be pushed together. An envelope has no fixed length here, so only its hex is checked.
Result<RecordFields> decode_record_fields(const control::AccountRotateWire& r) {
  auto malformed = [](std::string_view field) { return fail(ErrorKind::Protocol, "account-rotate: malformed {}", field); };
  RecordFields d;
  auto sig = encoding::from_hex_array<64>(r.sig);
  if (!sig) return malformed("sig");
  d.sig = *sig;
  for (const auto& e : r.sealed) {
    auto key = encoding::from_hex_array<32>(e.x25519_pub);
    if (!key) return malformed("sealed x25519Pub");
    auto env = encoding::from_hex(e.env);
    if (!env) return malformed("sealed env");
    d.keys.push_back(*key);
    d.envs.push_back(std::move(*env));
  }
  auto account = encoding::from_hex_array<32>(r.new_account_pub);
  if (!account) return malformed("newAccountPub");
  d.new_account_pub = *account;
  auto eph = encoding::from_hex_array<32>(r.rot_eph_pub);
  if (!eph) return malformed("rotEphPub");
  d.eph_pub = *eph;
  return d;
}

Result<DeviceIdBytes> parse_device_id(std::string_view t) {
  // Tested first so that a wrong length gets its own message instead of the hex one.
  if (t.size() != 64) return fail(ErrorKind::InvalidArgument, "device_id must be 64 hex chars, got {}", t.size());
  auto bytes = encoding::from_hex_array<32>(t);
  if (!bytes) return fail(ErrorKind::InvalidArgument, "device_id is not valid hex");
  return *bytes;
}

// A low-order peer point gives an all-zero result whatever the secret is, so it is reported as a
// bad certificate and never becomes key material.
Result<crypto::SecretKey32> x25519_shared(std::span<const std::uint8_t, 32> secret, const crypto::PublicKey32& peer) {
  auto shared = crypto::x25519(secret, peer);
  if (!shared) return fail(ErrorKind::CertInvalid, "low-order X25519 point");
  return std::move(*shared);
}

// HKDF over the shared secret, salted with the hash of the new account key. The info holds the
// label, the ephemeral key and the recipient key in that order, which ties the sealing key to
// both. Sealer and opener must pass the same three public keys.
crypto::SecretKey32 seal_key(std::span<const std::uint8_t, 32> shared, const crypto::PublicKey32& new_account_pub,
                             const crypto::PublicKey32& eph_pub, const crypto::PublicKey32& recipient_pub) {
  const auto salt = crypto::sha256(new_account_pub);
  const auto prk = crypto::kdf::hkdf_extract(salt, shared);
  crypto::Bytes info;
  info.reserve(kSealLabel.size() + 64);
  append(info, kSealLabel);
  append(info, eph_pub);
  append(info, recipient_pub);
  return crypto::kdf::hkdf_expand32(prk.span(), crypto::ByteView(info));
}

// This encoding goes into both the signed message and the seal's associated data, so the keys stay
// in this order, shortest first; moving one would change the bytes and break both checks.
crypto::Bytes versioned_cbor(const VersionedU64& v) {
  crypto::Bytes out;
  head(out, 5, 4);
  text(out, "ts");
  // CBOR stores a negative n as major type 1 with -1 - n: a ts of -1 becomes 0x20, and -500
  // becomes 0x39 0x01 0xF3. This form also holds for the lowest signed value, whose plain negation
  // would overflow.
  if (v.ts >= 0)
    head(out, 0, static_cast<std::uint64_t>(v.ts));
  else
    head(out, 1, static_cast<std::uint64_t>(-1 - v.ts));
  text(out, "rev");
  head(out, 0, v.rev);
  text(out, "value");
  head(out, 0, v.value);
  text(out, "writer");
  text(out, v.writer);
  return out;
}

// Binds a sealed entry to one removed device, recipient, new account key and version: if any of
// them differs at opening, authentication fails. The label and the three 32-byte values have known
// widths, so they are joined without lengths.
crypto::Bytes seal_aad(const DeviceIdBytes& removed_id, const crypto::PublicKey32& recipient_pub,
                       const crypto::PublicKey32& new_account_pub, const VersionedU64& version) {
  crypto::Bytes out;
  out.reserve(256);
  append(out, kSealLabel);
  append(out, removed_id);
  append(out, recipient_pub);
  append(out, new_account_pub);
  append(out, versioned_cbor(version));
  return out;
}

Result<crypto::Bytes> signing_message(const crypto::PublicKey32& old_account_pub,
                                      const crypto::PublicKey32& new_account_pub, std::string_view removed_device_id,
                                      const VersionedU64& version, std::span<const crypto::PublicKey32> sealed_keys) {
  auto removed = parse_device_id(removed_device_id);
  if (!removed) return fail(removed.error());
  std::vector<crypto::PublicKey32> keys(sealed_keys.begin(), sealed_keys.end());
  // Sorted so that the order of the sealed entries does not change the message; duplicates stay
  // and count.
  std::sort(keys.begin(), keys.end());
  crypto::Bytes array;
  // Two keys give 0x82, then 0x58 0x20 and 32 bytes for each: 69 bytes, hashed to a fixed 32 at
  // the end of the message.
  head(array, 4, keys.size());
  for (const auto& k : keys) bstr(array, k);
  crypto::Bytes out;
  out.reserve(256);
  append(out, kSignLabel);
  append(out, old_account_pub);
  append(out, new_account_pub);
  append(out, *removed);
  append(out, versioned_cbor(version));
  append(out, crypto::sha256(array));
  return out;
}

// Writes sig first, as the shorter key, although decode_cert_wrapper takes either order.
crypto::Bytes encode_cert_wrapper(std::span<const std::uint8_t> body, const crypto::Signature64& sig) {
  crypto::Bytes out;
  head(out, 5, 2);
  text(out, "sig");
  bstr(out, sig);
  text(out, "body");
  bstr(out, body);
  return out;
}

crypto::SecretBytes encode_seal_plaintext(const SealPlaintext& p) {
  // The seed is written straight into the secret container. The certificate goes in as a byte
  // string holding its own CBOR map, so the reader decodes it in a second step.
  crypto::SecretBytes out;
  head(out, 5, 3);
  text(out, "newCert");
  bstr(out, encode_cert_wrapper(p.cert_body, p.cert_sig));
  text(out, "newSeed");
  bstr(out, p.new_seed.span());
  text(out, "newAccountPub");
  bstr(out, p.new_account_pub);
  return out;
}

Result<SealPlaintext> decode_seal_plaintext(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto n = r.map_head();
  if (!n) return fail(n.error());
  if (*n != 3) return fail(ErrorKind::Protocol, "seal plaintext must have 3 fields, got {}", *n);
  // Views into the input; the seed and account key are copied into the result after the checks
  // have passed.
  std::optional<std::span<const std::uint8_t>> cert, seed, account;
  for (int i = 0; i < 3; ++i) {
    auto key = r.read_text();
    if (!key) return fail(key.error());
    // Refused before its value is read, so an unknown key is reported even when its value is not a
    // byte string.
    if (*key != "newCert" && *key != "newSeed" && *key != "newAccountPub")
      return fail(ErrorKind::Protocol, "unexpected seal key {}", *key);
    auto value = r.read_bytes();
    if (!value) return fail(value.error());
    if (*key == "newCert") {
      cert = *value;
      // A repeated key overwrites; the other one is then missing.
    } else {
      // Both remaining keys hold 32 bytes, and the copies at the end rely on it.
      if (value->size() != 32) return fail(ErrorKind::Protocol, "expected 32-byte bstr, got {}", value->size());
      (*key == "newSeed" ? seed : account) = *value;
    }
  }
  if (!r.at_end()) return fail(ErrorKind::Protocol, "trailing bytes in seal plaintext");
  if (!cert) return fail(ErrorKind::Protocol, "seal missing newCert");
  if (!seed) return fail(ErrorKind::Protocol, "seal missing newSeed");
  // Decoded before the account check, so a broken wrapper is reported ahead of a missing
  // newAccountPub.
  auto wrapper = decode_cert_wrapper(*cert);
  if (!wrapper) return fail(wrapper.error());
  if (!account) return fail(ErrorKind::Protocol, "seal missing newAccountPub");
  SealPlaintext p;
  std::copy(seed->begin(), seed->end(), p.new_seed.data());
  std::copy(account->begin(), account->end(), p.new_account_pub.begin());
  p.cert_body = std::move(wrapper->body);
  p.cert_sig = wrapper->sig;
  return p;
}

crypto::Bytes seal_entry(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> aad,
                         std::span<const std::uint8_t> plaintext) {
  // The nonce is constant, so a key may seal only one plaintext; a second under the same key would
  // repeat the nonce. A new key has to come from the inputs of seal_key, such as a new ephemeral
  // key.
  const std::array<std::uint8_t, 12> zero_nonce{};
  return crypto::aead::seal(key, zero_nonce, aad, plaintext);
}

// Needs the key and associated data of seal_entry byte for byte; the result is empty when
// authentication fails.
std::optional<crypto::SecretBytes> open_entry(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> env) {
  const std::array<std::uint8_t, 12> zero_nonce{};
  return crypto::aead::open(key, zero_nonce, aad, env);
}

}  // namespace pn::rotation::codec
