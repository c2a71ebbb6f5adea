/*
 * Runs HKDF-SHA256 through OpenSSL's EVP_KDF interface, with extract and expand as separate calls
 * over one shared helper. A refusal by the library becomes a panic in the public functions, so
 * callers have no error to handle. The labelled key at the end does not use HKDF: it is a single
 * HMAC.
 */
#include "domain/crypto/kdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "domain/panic.hpp"

namespace pn::crypto::kdf {
namespace {

constexpr std::string_view kPrkRefused = "a 32-byte PRK is valid for HKDF-SHA256-Expand";

// One OpenSSL HKDF call in the given mode; false when the library refuses.
bool run_hkdf(int mode, ByteView key, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  // The context keeps its own reference to the algorithm, so kdf can be freed at once, whether or
  // not this succeeded.
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  static std::uint8_t empty = 0;
  // An empty view may hold a null pointer; OpenSSL then gets the address of a real byte with
  // length 0.
  auto ptr = [](ByteView v) { return const_cast<std::uint8_t*>(v.empty() ? &empty : v.data()); };
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(key), key.size());
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
  else
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  params[n++] = OSSL_PARAM_construct_end();
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

}  // namespace

SecretKey32 hkdf_extract(ByteView salt, ByteView ikm) {
  SecretKey32 prk;
  if (!run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk.span()))
    panic("HKDF-SHA256-Extract accepts any salt and input");
  return prk;
}

SecretKey32 hkdf_expand32(Prk prk, ByteView info) {
  SecretKey32 out;
  if (!run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out.span())) panic(kPrkRefused);
  return out;
}

SecretBytes hkdf_expand(Prk prk, ByteView info, std::size_t length) {
  if (length > kMaxExpandLength) panic("HKDF-SHA256-Expand output is at most 255 blocks");
  SecretBytes out(length);
  // Returns before the library is asked for a zero-length output, which it would refuse and so
  // cause a panic.
  if (length == 0) return out;
  if (!run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out)) panic(kPrkRefused);
  return out;
}

}  // namespace pn::crypto::kdf

namespace pn::crypto {

SecretKey32 derive_labelled_key(std::span<const std::uint8_t, 32> key, ByteView first, ByteView second) {
  Digest32 mac = hmac_sha256(key, {as_bytes(kBleReconnectOpenerLabel), first, second});
  SecretKey32 out{mac};
  // The MAC bytes are the derived key itself, so this stack copy is wiped once out has been built.
  secure_zero(mac.data(), mac.size());
  return out;
}

}  // namespace pn::crypto
