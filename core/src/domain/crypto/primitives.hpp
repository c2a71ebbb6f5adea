#pragma once
// The core's cryptographic primitives: SHA-256 and HMAC-SHA256 (OpenSSL),
// ChaCha20-Poly1305 IETF, Ed25519 with strict verification, X25519 and the
// operating system's random source (libsodium, getrandom).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/crypto/secret.hpp"

namespace pn::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Digest32 = std::array<std::uint8_t, 32>;
using PublicKey32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

// The bytes of a text, as they are hashed and signed.
inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- hashing ---------------------------------------------------------------

Digest32 sha256(ByteView data);
// SHA-256 of the parts one after the other, nothing between them.
Digest32 sha256(std::initializer_list<ByteView> parts);

// Incremental SHA-256 for data read in pieces (files, blocks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  // The digest; the hasher starts over afterwards.
  Digest32 finish();

 private:
  void* ctx_;
};

Digest32 hmac_sha256(ByteView key, ByteView data);
// HMAC over the parts one after the other, nothing between them.
Digest32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// Equal length and equal bytes; the contents are compared without early exit.
bool ct_equal(ByteView a, ByteView b);

// ---- random ----------------------------------------------------------------

// The operating system's secure random source. The error is the source's own
// text (callers put it after "csprng: ").
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::expected<void, std::string> fill(std::span<std::uint8_t> out) = 0;
};

// getrandom(2); shared, stateless.
RandomSource& os_random();

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out);

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> random_array(RandomSource& source = os_random()) {
  std::array<std::uint8_t, N> out{};
  if (auto r = source.fill(out); !r) return std::unexpected(r.error());
  return out;
}

// ---- ChaCha20-Poly1305 (RFC 8439, 12-byte nonce) -----------------------------

namespace aead {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;

using Key = std::span<const std::uint8_t, kKeyLen>;
using Nonce = std::span<const std::uint8_t, kNonceLen>;

// Seals `text` where it lies and writes its tag: the bulk form, no copy.
void seal_in_place(Key key, Nonce nonce, ByteView aad, std::span<std::uint8_t> text,
                   std::span<std::uint8_t, kTagLen> tag);
// The ciphertext followed by its 16-byte tag. Cannot fail for a plaintext
// below the cipher's limit (about 256 GiB); beyond it is a broken invariant.
Bytes seal(Key key, Nonce nonce, ByteView aad, ByteView plaintext);
// The plaintext, or nothing when the input is shorter than the tag or does
// not authenticate.
std::optional<SecretBytes> open(Key key, Nonce nonce, ByteView aad, ByteView ciphertext);
// As open, into a buffer of the caller's (exactly the ciphertext's length
// less the tag; it may be the ciphertext itself), for bulk data that is not
// a secret of ours. False when it does not authenticate; `out` then holds
// nothing meaningful.
bool open_into(Key key, Nonce nonce, ByteView aad, ByteView ciphertext, std::span<std::uint8_t> out);

}  // namespace aead

// ---- Ed25519 ---------------------------------------------------------------

struct Ed25519KeyPair {
  SecretKey32 seed;
  PublicKey32 public_key{};
};

// The key pair of a 32-byte seed (RFC 8032).
Ed25519KeyPair ed25519_from_seed(std::span<const std::uint8_t, 32> seed);
// A fresh key pair from the secure random source; the process ends with
// "OS CSPRNG must be available" when the source fails.
Ed25519KeyPair generate_ed25519_keypair(RandomSource& source = os_random());

Signature64 ed25519_sign(std::span<const std::uint8_t, 32> seed, ByteView message);
// Strict verification: refuses small-order keys and R, a non-canonical S and
// non-canonical encodings.
bool ed25519_verify(const PublicKey32& public_key, ByteView message, const Signature64& signature);
// Whether the bytes encode a canonical point of the prime-order subgroup (the
// keys strict verification can accept).
bool ed25519_valid_public_key(const PublicKey32& public_key);
// Whether the bytes decode to a point of the curve at all (RFC 8032 section
// 5.1.3): small-order and mixed-order points included.
bool ed25519_point_decompresses(const PublicKey32& public_key);

// ---- X25519 ----------------------------------------------------------------

struct X25519KeyPair {
  SecretKey32 secret;
  PublicKey32 public_key{};
};

X25519KeyPair x25519_from_secret(std::span<const std::uint8_t, 32> secret);
std::expected<X25519KeyPair, std::string> generate_x25519_keypair(RandomSource& source = os_random());
// The shared secret, or nothing when the peer's key is of low order (the
// result would be all zero).
std::optional<SecretKey32> x25519(std::span<const std::uint8_t, 32> secret, const PublicKey32& peer_public);

}  // namespace pn::crypto
