#pragma once
// The app PIN's hash and its lockout: a salted Argon2id tag (libsodium's
// crypto_pwhash), never the PIN, and the growing wait after failed tries.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "domain/crypto/primitives.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"

namespace pn::settings {

inline constexpr std::size_t kPinMinBytes = 4;
inline constexpr std::size_t kPinMaxBytes = 64;
inline constexpr std::uint32_t kPinFreeFailures = 5;

// Argon2id v0x13, 19456 KiB, 2 passes, one lane, a 32-byte tag as 64
// lowercase hex; Internal "app pin kdf: {}" when the function refuses.
Result<std::string> derive_pin_hash(std::string_view pin, std::span<const std::uint8_t> salt);

// Equal texts, in a time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// After an attempt that made the count `failures`: 0 up to five, then
// now + 30 s doubling per failure, at most 900 s.
std::int64_t lockout_until(std::uint32_t failures, std::int64_t now_secs);

// A fresh record for the PIN: its length checked (InvalidArgument "app PIN
// must be 4..=64 characters", counted in UTF-8 bytes), 16 random salt bytes,
// the tag, counters at 0.
Result<PinRecord> new_pin_record(std::string_view pin, crypto::RandomSource& random = crypto::os_random());

}  // namespace pn::settings
