#include "domain/crypto/primitives.hpp"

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
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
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

Bytes seal(Key key, Nonce nonce, ByteView aad, ByteView plaintext) {
  ensure_sodium();
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX)
    panic("ChaCha20-Poly1305 plaintext exceeds the cipher's limit");
  Bytes out(plaintext.size() + kTagLen);
  unsigned long long out_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(), plaintext.size(), aad.data(),
                                            aad.size(), nullptr, nonce.data(), key.data());
  out.resize(out_len);
  return out;
}

std::optional<SecretBytes> open(Key key, Nonce nonce, ByteView aad, ByteView ciphertext) {
  ensure_sodium();
  if (ciphertext.size() < kTagLen) return std::nullopt;
  SecretBytes out(ciphertext.size() - kTagLen);
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, ciphertext.data(), ciphertext.size(),
                                                aad.data(), aad.size(), nonce.data(), key.data()) != 0)
    return std::nullopt;
  out.resize(out_len);
  return out;
}

bool open_into(Key key, Nonce nonce, ByteView aad, ByteView ciphertext, std::span<std::uint8_t> out) {
  ensure_sodium();
  if (ciphertext.size() < kTagLen || out.size() != ciphertext.size() - kTagLen) return false;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, ciphertext.data(), out.size(),
                                                           ciphertext.data() + out.size(), aad.data(), aad.size(),
                                                           nonce.data(), key.data()) == 0;
}

}  // namespace aead

Ed25519KeyPair ed25519_from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  Ed25519KeyPair kp;
  std::copy(seed.begin(), seed.end(), kp.seed.data());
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
  if (!one) panic("BN_CTX_get failed");
  BN_set_word(p, 1);
  BN_lshift(p, p, 255);
  BN_sub_word(p, 19);
  BN_dec2bn(&d, "37095705934669439343138083508754565189542113879843219016388785533085940283555");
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
      if (BN_is_zero(w)) {
        ok = !x_sign;
      } else {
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
  std::copy(secret.begin(), secret.end(), kp.secret.data());
  crypto_scalarmult_base(kp.public_key.data(), kp.secret.data());
  return kp;
}

std::expected<X25519KeyPair, std::string> generate_x25519_keypair(RandomSource& source) {
  SecretKey32 secret;
  if (auto r = source.fill(secret.span()); !r) return std::unexpected(r.error());
  return x25519_from_secret(secret);
}

std::optional<SecretKey32> x25519(std::span<const std::uint8_t, 32> secret, const PublicKey32& peer_public) {
  ensure_sodium();
  SecretKey32 shared;
  if (crypto_scalarmult(shared.data(), secret.data(), peer_public.data()) != 0) return std::nullopt;
  return shared;
}

}  // namespace pn::crypto
