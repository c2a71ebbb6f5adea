/*
 * Wraps OpenSSL and libsodium behind small functions with fixed-size keys and digests. Failures
 * that input cannot explain, such as an allocation or a missing algorithm, end in panic, while a
 * refused signature, tag or peer key comes back as false or an empty optional. Sealing and opening
 * share one path: a per-thread context is fetched, given key, nonce and associated data, run over
 * the text, and finished with the tag. Functions that need libsodium set up call ensure_sodium
 * first, so callers have no initialisation order to keep.
 */
#include "domain/crypto/primitives.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <sodium.h>
#include <sys/random.h>

#include "domain/panic.hpp"

namespace pn::crypto {
namespace {

void ensure_sodium() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers wait for
  // one sodium_init. It returns 1 when already initialised, hence the test for not negative.
  static const bool ready = sodium_init() >= 0;
  if (!ready) panic("libsodium failed to initialise");
}

EVP_MD_CTX* sha_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

void check(int ok, const char* what) {
  if (ok != 1) panic(what);
}

class OsRandom final : public RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // getrandom may deliver fewer bytes than asked, for example when a signal interrupts a large
      // request, so the loop continues from what has arrived.
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        // An interrupted call has written nothing; it is repeated and not reported as an error.
        if (errno == EINTR) continue;
        return std::unexpected(std::string("getrandom: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

}  // namespace

void secure_zero(void* data, std::size_t size) {
  // sodium_memzero is not optimised away, as a plain memset before a free could be. It needs no
  // sodium_init, so this also works during early start or shutdown.
  if (size != 0) sodium_memzero(data, size);
}

Digest32 sha256(ByteView data) { return sha256({data}); }

Digest32 sha256(std::initializer_list<ByteView> parts) {
  Sha256 h;
  for (auto p : parts) h.update(p);
  return h.finish();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) panic("OpenSSL could not allocate a SHA-256 context");
  check(EVP_DigestInit_ex(sha_ctx(ctx_), EVP_sha256(), nullptr), "OpenSSL SHA-256 init failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(sha_ctx(ctx_)); }

void Sha256::update(ByteView data) {
  if (!data.empty()) check(EVP_DigestUpdate(sha_ctx(ctx_), data.data(), data.size()), "OpenSSL SHA-256 update failed");
}

Digest32 Sha256::finish() {
  Digest32 out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(sha_ctx(ctx_), out.data(), &len), "OpenSSL SHA-256 final failed");
  // A finalised context takes no more data until it is initialised again; this is what lets one
  // hasher serve several messages.
  check(EVP_DigestInit_ex(sha_ctx(ctx_), EVP_sha256(), nullptr), "OpenSSL SHA-256 init failed");
  return out;
}

Digest32 hmac_sha256(ByteView key, ByteView data) { return hmac_sha256(key, {data}); }

Digest32 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  // EVP_MAC keeps the key schedule in its own context, freed (and cleansed) below.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) panic("OpenSSL has no HMAC");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) panic("OpenSSL could not allocate an HMAC context");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  // EVP_MAC_init reads a null key pointer as "no key given". An empty view may hold null, so an
  // empty key is passed as a valid pointer with length 0.
  static const std::uint8_t kEmpty = 0;
  check(EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params), "OpenSSL HMAC init failed");
  for (auto p : parts) {
    if (!p.empty()) check(EVP_MAC_update(ctx, p.data(), p.size()), "OpenSSL HMAC update failed");
  }
  Digest32 out{};
  std::size_t len = 0;
  check(EVP_MAC_final(ctx, out.data(), &len, out.size()), "OpenSSL HMAC final failed");
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (len != out.size()) panic("OpenSSL HMAC-SHA256 gave a digest of the wrong length");
  return out;
}

bool ct_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

RandomSource& os_random() {
  static OsRandom source;
  return source;
}

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) { return os_random().fill(out); }

namespace aead {

namespace {

// The cipher, fetched from the provider once: an implicit fetch on every
// initialisation costs about as much as sealing a short line.
const EVP_CIPHER* chacha20_poly1305() {
  // Fetched on first use and kept until the process ends; the contexts of all threads share it.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) panic("OpenSSL has no ChaCha20-Poly1305");
  return cipher;
}

// One cipher context per thread and direction, set up with the cipher once
// and given only the key and nonce for every message: bulk data seals and
// opens block after block without an allocation each time.
EVP_CIPHER_CTX* cipher_ctx(bool seal) {
  struct Holder {
    explicit Holder(bool seal) : ctx(EVP_CIPHER_CTX_new()) {
      if (ctx == nullptr) panic("OpenSSL could not allocate a cipher context");
      // Only the cipher is chosen here; key and nonce stay null until cipher_start supplies them
      // for each message.
      const int ok = seal ? EVP_EncryptInit_ex2(ctx, chacha20_poly1305(), nullptr, nullptr, nullptr)
                          : EVP_DecryptInit_ex2(ctx, chacha20_poly1305(), nullptr, nullptr, nullptr);
      if (ok != 1) panic("OpenSSL ChaCha20-Poly1305 set-up failed");
    }
    ~Holder() { EVP_CIPHER_CTX_free(ctx); }
    EVP_CIPHER_CTX* ctx;
  };
  // Each thread has its own pair, so no lock is needed. The returned pointer belongs to the
  // holder: callers must not free it or hand it to another thread.
  thread_local Holder sealer(true);
  thread_local Holder opener(false);
  return seal ? sealer.ctx : opener.ctx;
}

// OpenSSL's ChaCha20-Poly1305 runs one stitched pass; its update calls take
// an int length, so long inputs go in pieces.
constexpr std::size_t kUpdatePiece = std::size_t{1} << 30;

// The null cipher keeps the one already set, and the new key and nonce restart the context, so a
// message that failed half way leaves nothing behind for the next. Associated data goes in through
// an update without an output buffer, and must come before the text.
bool cipher_start(EVP_CIPHER_CTX* c, bool seal, Key key, Nonce nonce, ByteView aad) {
  const auto init = seal ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
  if (init(c, nullptr, key.data(), nonce.data(), nullptr) != 1) return false;
  int len = 0;
  const auto update = seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  return aad.empty() || update(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
}

// Encrypts or decrypts n bytes, with in and out allowed to be the same buffer. An n of 2^31 + 5
// runs as two pieces of 2^30 and one of 5. This cipher gives out as many bytes as it takes in, so
// any other length counts as failure.
bool cipher_run(EVP_CIPHER_CTX* c, bool seal, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  const auto update = seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  while (n > 0) {
    const std::size_t piece = std::min(n, kUpdatePiece);
    int len = 0;
    if (update(c, out, &len, in, static_cast<int>(piece)) != 1 || static_cast<std::size_t>(len) != piece) return false;
    in += piece;
    out += piece;
    n -= piece;
  }
  return true;
}

// Writes plaintext to out before the tag has been checked, so the bytes count for nothing unless
// this returns true. The tag is copied to a local array because the ctrl call takes a non-const
// pointer.
bool open_detached(Key key, Nonce nonce, ByteView aad, const std::uint8_t* in, std::size_t n,
                   const std::uint8_t* tag, std::uint8_t* out) {
  EVP_CIPHER_CTX* c = cipher_ctx(false);
  std::array<std::uint8_t, kTagLen> want{};
  std::copy(tag, tag + kTagLen, want.begin());
  int len = 0;
  // The order matters: the expected tag has to be set before the final call, which is the one that
  // compares it.
  return cipher_start(c, false, key, nonce, aad) && cipher_run(c, false, in, out, n) &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), want.data()) == 1 &&
         EVP_DecryptFinal_ex(c, out + n, &len) == 1;
}

}  // namespace

void seal_in_place(Key key, Nonce nonce, ByteView aad, std::span<std::uint8_t> text,
                   std::span<std::uint8_t, kTagLen> tag) {
  if (text.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX)
    panic("ChaCha20-Poly1305 plaintext exceeds the cipher's limit");
  EVP_CIPHER_CTX* c = cipher_ctx(true);
  int len = 0;
  // The tag exists only after the final call, so it is read last. Final adds no bytes for this
  // cipher; the pointer past the text is never written through.
  if (!cipher_start(c, true, key, nonce, aad) || !cipher_run(c, true, text.data(), text.data(), text.size()) ||
      EVP_EncryptFinal_ex(c, text.data() + text.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), tag.data()) != 1)
    panic("OpenSSL ChaCha20-Poly1305 seal failed");
}

Bytes seal(Key key, Nonce nonce, ByteView aad, ByteView plaintext) {
  Bytes out(plaintext.size() + kTagLen);
  if (!plaintext.empty()) std::memcpy(out.data(), plaintext.data(), plaintext.size());
  // The plaintext was copied first and is encrypted where it lies, with the tag behind it: 5 bytes
  // of plaintext give 21 bytes out.
  seal_in_place(key, nonce, aad, std::span(out.data(), plaintext.size()),
                std::span<std::uint8_t, kTagLen>(out.data() + plaintext.size(), kTagLen));
  return out;
}

std::optional<SecretBytes> open(Key key, Nonce nonce, ByteView aad, ByteView ciphertext) {
  if (ciphertext.size() < kTagLen) return std::nullopt;
  const std::size_t n = ciphertext.size() - kTagLen;
  SecretBytes out(n);
  // On failure the partly written plaintext is dropped with its buffer and never reaches the
  // caller.
  if (!open_detached(key, nonce, aad, ciphertext.data(), n, ciphertext.data() + n, out.data())) return std::nullopt;
  return out;
}

bool open_into(Key key, Nonce nonce, ByteView aad, ByteView ciphertext, std::span<std::uint8_t> out) {
  // The length test comes first, so the subtraction cannot wrap around for input shorter than a
  // tag.
  if (ciphertext.size() < kTagLen || out.size() != ciphertext.size() - kTagLen) return false;
  return open_detached(key, nonce, aad, ciphertext.data(), out.size(), ciphertext.data() + out.size(), out.data());
}

}  // namespace aead

Ed25519KeyPair ed25519_from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  Ed25519KeyPair kp;
  std::copy(seed.begin(), seed.end(), kp.seed.data());
  // libsodium's 64-byte secret key is the seed followed by the public key. Only the seed is kept,
  // and ed25519_sign expands it again.
  SecretArray<crypto_sign_SECRETKEYBYTES> expanded;
  crypto_sign_seed_keypair(kp.public_key.data(), expanded.data(), seed.data());
  return kp;
}

Ed25519KeyPair generate_ed25519_keypair(RandomSource& source) {
  SecretKey32 seed;
  if (!source.fill(seed.span())) panic("OS CSPRNG must be available");
  return ed25519_from_seed(seed);
}

Signature64 ed25519_sign(std::span<const std::uint8_t, 32> seed, ByteView message) {
  ensure_sodium();
  PublicKey32 pk{};
  SecretArray<crypto_sign_SECRETKEYBYTES> expanded;
  // The public key enters the signature's hash, so it is derived from the seed here; a caller
  // cannot supply one that does not match.
  crypto_sign_seed_keypair(pk.data(), expanded.data(), seed.data());
  Signature64 sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded.data());
  return sig;
}

bool ed25519_verify(const PublicKey32& public_key, ByteView message, const Signature64& signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

bool ed25519_valid_public_key(const PublicKey32& public_key) {
  ensure_sodium();
  return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

// Checks that an x exists for the encoded y without computing it. The arithmetic is not
// constant-time, so pass public keys only.
bool ed25519_point_decompresses(const PublicKey32& public_key) {
  // y from the low 255 bits, the sign of x from the top bit; x^2 = (y^2 - 1) / (d y^2 + 1)
  // must be a square mod p (and x = 0 must not carry the sign bit).
  std::array<std::uint8_t, 32> y_bytes = public_key;
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;
  struct Ctx {
    BN_CTX* ctx = BN_CTX_new();
    ~Ctx() { BN_CTX_free(ctx); }
  } c;
  if (!c.ctx) panic("BN_CTX_new failed");
  BN_CTX_start(c.ctx);
  BIGNUM* p = BN_CTX_get(c.ctx);
  BIGNUM* d = BN_CTX_get(c.ctx);
  BIGNUM* y = BN_CTX_get(c.ctx);
  BIGNUM* y2 = BN_CTX_get(c.ctx);
  BIGNUM* u = BN_CTX_get(c.ctx);
  BIGNUM* v = BN_CTX_get(c.ctx);
  BIGNUM* w = BN_CTX_get(c.ctx);
  BIGNUM* e = BN_CTX_get(c.ctx);
  BIGNUM* one = BN_CTX_get(c.ctx);
  // Once BN_CTX_get fails, later calls on that context fail too, so testing the last one covers
  // all nine.
  if (!one) panic("BN_CTX_get failed");
  // Builds p = 2^255 - 19.
  BN_set_word(p, 1);
  BN_lshift(p, p, 255);
  BN_sub_word(p, 19);
  BN_dec2bn(&d, "37095705934669439343138083508754565189542113879843219016388785533085940283555");
  // The encoding is little-endian, with the sign bit already cleared above.
  BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y);
  bool ok = BN_cmp(y, p) < 0;  // a non-canonical y does not decode
  if (ok) {
    BN_one(one);
    BN_mod_sqr(y2, y, p, c.ctx);
    BN_mod_sub(u, y2, one, p, c.ctx);
    BN_mod_mul(v, d, y2, p, c.ctx);
    BN_mod_add(v, v, one, p, c.ctx);
    ok = BN_mod_inverse(v, v, p, c.ctx) != nullptr;  // d y^2 + 1 is never 0: d is not a square
    if (ok) {
      BN_mod_mul(w, u, v, p, c.ctx);
      // x^2 is 0 when y is 1 or p - 1. Zero has no negative, so y = 1 passes with the top bit
      // clear and is refused with it set.
      if (BN_is_zero(w)) {
        ok = !x_sign;
      } else {
        // The exponent is (p - 1) / 2: raising a non-zero w to it gives 1 for a square and p - 1
        // otherwise.
        BN_copy(e, p);
        BN_sub_word(e, 1);
        BN_rshift1(e, e);
        BN_mod_exp(e, w, e, p, c.ctx);  // Euler's criterion
        ok = BN_is_one(e);
      }
    }
  }
  BN_CTX_end(c.ctx);
  return ok;
}

X25519KeyPair x25519_from_secret(std::span<const std::uint8_t, 32> secret) {
  ensure_sodium();
  X25519KeyPair kp;
  // The secret is stored as given; libsodium clamps its own copy during the multiplication.
  std::copy(secret.begin(), secret.end(), kp.secret.data());
  crypto_scalarmult_base(kp.public_key.data(), kp.secret.data());
  return kp;
}

std::expected<X25519KeyPair, std::string> generate_x25519_keypair(RandomSource& source) {
  SecretKey32 secret;
  // Unlike the Ed25519 generator, this hands a failing random source back to the caller as an
  // error.
  if (auto r = source.fill(secret.span()); !r) return std::unexpected(r.error());
  return x25519_from_secret(secret);
}

std::optional<SecretKey32> x25519(std::span<const std::uint8_t, 32> secret, const PublicKey32& peer_public) {
  ensure_sodium();
  SecretKey32 shared;
  // libsodium reports failure when the result is all zero, so callers must treat an empty result
  // as a bad peer key.
  if (crypto_scalarmult(shared.data(), secret.data(), peer_public.data()) != 0) return std::nullopt;
  return shared;
}

}  // namespace pn::crypto
