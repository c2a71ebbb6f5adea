/*
 * Produces the 32-byte file key, either drawn at random and wrapped by a platform protector or
 * stretched from a passphrase. wrap_new_key and unwrap_key look up the registered host key store
 * at call time and turn to the data protection layer when there is none, so both must find the
 * same protector for a wrapped key to come back. The entropy given to both must match too.
 */
#include "identity/keystore/key_wrap.hpp"

#include <sodium.h>

#include "platform/host_key_store/host_key_store.hpp"

namespace pn::key_wrap {

std::optional<WrappedKey> wrap_new_key(Entropy entropy, data_protection::DataProtection& os,
                                       crypto::RandomSource& random) {
  WrappedKey out;
  if (!random.fill(out.key.span())) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> wrapped;
  // A host that fails to wrap gives no key; the data protection layer is not tried after it.
  if (auto host = host_key_store::current())
    wrapped = host->wrap(out.key.span(), entropy);
  else
    wrapped = os.protect(out.key.span(), entropy);
  if (!wrapped) return std::nullopt;
  out.wrapped = std::move(*wrapped);
  return out;
}

std::expected<crypto::SecretKey32, data_protection::UnprotectFailure> unwrap_key(std::span<const std::uint8_t> wrapped,
                                                                                Entropy entropy,
                                                                                data_protection::DataProtection& os) {
  using data_protection::UnprotectFailure;
  std::optional<crypto::SecretBytes> plain;
  if (auto host = host_key_store::current()) {
    // The host gives no reason for a failure, so it ends up as Refused below; NotAnswered can come
    // from the other branch only.
    plain = host->unwrap(wrapped, entropy);
  } else {
    auto got = os.unprotect_or_why(wrapped, entropy);
    if (!got) return std::unexpected(got.error());
    plain = std::move(*got);
  }
  // The size test must precede the fixed 32-byte span, which would read past a shorter buffer.
  if (!plain || plain->size() != 32) return std::unexpected(UnprotectFailure::Refused);
  return crypto::SecretKey32(std::span<const std::uint8_t, 32>(plain->data(), 32));
}

}  // namespace pn::key_wrap

namespace pn::keystore {

namespace {
constexpr unsigned long long kArgonPasses = 2;
// In bytes: 19456 * 1024 = 19922944. The file does not record these costs, so changing either one
// would leave existing passphrase files unopenable.
constexpr std::size_t kArgonMemoryBytes = 19456ull * 1024;
}  // namespace

Result<crypto::SecretKey32> derive_passphrase_key(std::span<const std::uint8_t> passphrase,
                                                  std::span<const std::uint8_t, 16> salt) {
  static_assert(crypto_pwhash_SALTBYTES == 16);
  if (sodium_init() < 0) return fail(ErrorKind::Keystore, "argon2: libsodium failed to initialise");
  crypto::SecretKey32 key;
  // libsodium's Argon2id is version 0x13 with one lane.
  if (crypto_pwhash(key.data(), key.size(), reinterpret_cast<const char*>(passphrase.data()), passphrase.size(),
                    salt.data(), kArgonPasses, kArgonMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return fail(ErrorKind::Keystore, "argon2: out of memory or parameters refused");
  return key;
}

Result<std::array<std::uint8_t, 16>> random_salt(crypto::RandomSource& random) {
  std::array<std::uint8_t, 16> salt{};
  if (auto r = random.fill(salt); !r) return fail(ErrorKind::Keystore, "rng: {}", r.error());
  return salt;
}

Result<crypto::SecretKey32> random_key(crypto::RandomSource& random) {
  crypto::SecretKey32 key;
  if (auto r = random.fill(key.span()); !r) return fail(ErrorKind::Keystore, "rng: {}", r.error());
  return key;
}

}  // namespace pn::keystore
