/*
 * Turns a PIN into a salted, deliberately slow hash and works out how long to refuse tries after
 * failures. The salt and hash made for a new record are what a later check derives again and
 * compares.
 */
#include "session/settings/app_pin.hpp"

#include <algorithm>
#include <array>

#include <sodium.h>

#include "domain/crypto/encoding.hpp"

namespace pn::settings {

namespace {
// The record keeps the salt and the hash but not these costs, so changing either one makes hashes
// already stored stop matching.
constexpr unsigned long long kPasses = 2;
constexpr std::size_t kMemoryBytes = 19456ull * 1024;
constexpr std::int64_t kFirstLockSecs = 30;
constexpr std::int64_t kMaxLockSecs = 900;
}  // namespace

Result<std::string> derive_pin_hash(std::string_view pin, std::span<const std::uint8_t> salt) {
  if (sodium_init() < 0) return fail(ErrorKind::Internal, "app pin kdf: libsodium failed to initialise");
  // libsodium's Argon2id takes exactly this salt length.
  if (salt.size() != crypto_pwhash_SALTBYTES)
    return fail(ErrorKind::Internal, "app pin kdf: salt must be {} bytes, got {}", crypto_pwhash_SALTBYTES, salt.size());
  std::array<std::uint8_t, 32> tag{};
  if (crypto_pwhash(tag.data(), tag.size(), pin.data(), pin.size(), salt.data(), kPasses, kMemoryBytes,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    return fail(ErrorKind::Internal, "app pin kdf: out of memory or parameters refused");
  std::string hex = encoding::to_hex(tag);
  sodium_memzero(tag.data(), tag.size());
  return hex;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t lockout_until(std::uint32_t failures, std::int64_t now_secs) {
  if (failures <= kPinFreeFailures) return 0;
  // The early return keeps the subtraction from wrapping, and the cap at 16 keeps the shift within
  // the 64-bit type for huge counts. Six failures give shift 0 and 30 s, seven give 60 s, ten give
  // 480 s; eleven would give 960 s and are held to 900 s.
  const std::uint32_t shift = std::min<std::uint32_t>(failures - kPinFreeFailures - 1, 16);
  return now_secs + std::min<std::int64_t>(kFirstLockSecs << shift, kMaxLockSecs);
}

Result<PinRecord> new_pin_record(std::string_view pin, crypto::RandomSource& random) {
  if (pin.size() < kPinMinBytes || pin.size() > kPinMaxBytes)
    return fail(ErrorKind::InvalidArgument, "app PIN must be {}..={} characters", kPinMinBytes, kPinMaxBytes);
  std::array<std::uint8_t, 16> salt{};
  if (auto r = random.fill(salt); !r) return fail(ErrorKind::Internal, "app pin salt csprng: {}", r.error());
  auto hash = derive_pin_hash(pin, salt);
  if (!hash) return fail(hash.error());
  return PinRecord{encoding::to_hex(salt), std::move(*hash), 0, 0};
}

}  // namespace pn::settings
