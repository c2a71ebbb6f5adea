#include "domain/crypto/share_crypto.hpp"

#include <openssl/evp.h>

#include <memory>

#include "domain/crypto/kdf.hpp"
#include "domain/panic.hpp"

namespace pn::crypto::share {

namespace {

constexpr std::string_view kSealInfallible = "AES-256-GCM encryption is infallible for in-bounds plaintext";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

SecretBytes random_bytes(std::size_t length) {
  SecretBytes out(length);
  if (!fill_random(out)) panic("OS CSPRNG must be available");
  return out;
}

std::string random_code(std::string_view alphabet) {
  const std::size_t n = alphabet.size();
  const unsigned limit = 255 - (255 % n);
  std::string out;
  while (out.size() < 8) {
    const SecretBytes batch = random_bytes(32);
    for (std::uint8_t b : batch) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % n]);
      if (out.size() == 8) break;
    }
  }
  return out;
}

void seal_into(std::span<const std::uint8_t, 32> key, const Nonce& nonce, ByteView plaintext,
               std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kTagLen || plaintext.size() > (std::size_t{1} << 36)) panic(kSealInfallible);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    panic(kSealInfallible);
  std::size_t done = 0;
  // EVP lengths are int; a chunk is 1 MiB, but stay correct for any size.
  while (done < plaintext.size()) {
    const int piece = static_cast<int>(std::min<std::size_t>(plaintext.size() - done, 1 << 30));
    if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &len, plaintext.data() + done, piece) != 1)
      panic(kSealInfallible);
    done += static_cast<std::size_t>(len);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + plaintext.size()) != 1)
    panic(kSealInfallible);
}

Bytes seal(std::span<const std::uint8_t, 32> key, const Nonce& nonce, ByteView plaintext) {
  Bytes out(plaintext.size() + kTagLen);
  seal_into(key, nonce, plaintext, out);
  return out;
}

std::optional<SecretBytes> open(std::span<const std::uint8_t, 32> key, const Nonce& nonce, ByteView sealed) {
  if (sealed.size() < kTagLen || sealed.size() - kTagLen > (1u << 30)) return std::nullopt;
  const std::size_t n = sealed.size() - kTagLen;
  SecretBytes out(n);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::array<std::uint8_t, kTagLen> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag.begin());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1)
    return std::nullopt;
  return out;
}

Nonce chunk_nonce(std::uint64_t index) {
  Nonce n{};
  for (int i = 0; i < 8; ++i) n[11 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  return n;
}

SecretKey32 file_key(std::span<const std::uint8_t, 32> content_key, std::string_view blob_index) {
  const std::string info = std::string(kFileKeyLabel) + std::string(blob_index);
  const SecretKey32 prk = kdf::hkdf_extract({}, content_key);
  return kdf::hkdf_expand32(prk, info);
}

Result<PasswordKey> password_key(std::string_view password, std::span<const std::uint8_t, 16> salt,
                                 std::uint32_t iterations) {
  const std::size_t chars = utf8_chars(password);
  if (chars < 6 || chars > 10)
    return fail(ErrorKind::InvalidArgument, "share password must be {}-{} characters, got {}", 6, 10, chars);
  SecretBytes out(64);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1)
    return fail(ErrorKind::Internal, "pbkdf2 failed");
  PasswordKey k;
  std::copy(out.begin(), out.begin() + 32, k.verifier_input.data());
  std::copy(out.begin() + 32, out.end(), k.wrapping_key.data());
  return k;
}

}  // namespace pn::crypto::share
