#pragma once
// The enrollment key schedule: the code behind an offer, the joiner's
// commitment to it, the per-enrollment key, the sealed code reveal, the six
// words both users compare, and the additional data of the credential seal.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/crypto/numeric_code.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"

namespace pn::enroll {

inline constexpr std::string_view kCodeLabel = "pellun/enroll-code/v1";
inline constexpr std::string_view kCommitLabel = "pellun/enroll-commit/v1";
inline constexpr std::string_view kEnrollLabel = "pellun/enroll/v1";
inline constexpr std::string_view kSasLabel = "pellun/sas/v1";

// The two fixed nonces of the enrollment seals, one per sealed value.
inline constexpr std::array<std::uint8_t, 12> kCodeRevealNonce{'p', 'n', '-', 'e', 'n', 'r', 'o', 'l', 'l', '-', 'c', 'r'};
inline constexpr std::array<std::uint8_t, 12> kEnvelopeNonce{'p', 'n', '-', 'e', 'n', 'r', 'o', 'l', 'l', '-', 'e', 'v'};

using Id16 = std::array<std::uint8_t, 16>;
using Key32 = std::array<std::uint8_t, 32>;
using RawCode = std::array<std::uint8_t, 4>;

crypto::NumericCode offer_code(const Id16& enroll_id, const Key32& offer_eph_pub);

Key32 code_commitment(const RawCode& raw, const Key32& joiner_eph_pub);
// Constant time over all 32 bytes.
bool commitment_matches(const RawCode& raw, const Key32& joiner_eph_pub, std::span<const std::uint8_t> expected);

// CertInvalid "low-order X25519 point" when the shared secret is all zero.
Result<crypto::SecretKey32> derive_k_enroll(std::span<const std::uint8_t, 32> own_secret, const Key32& peer_public,
                                            const Id16& enroll_id, const Key32& offer_eph_pub,
                                            const Key32& joiner_eph_pub);

crypto::Bytes seal_code_reveal(std::span<const std::uint8_t, 32> k_enroll, const RawCode& raw);
std::optional<crypto::SecretBytes> open_code_reveal(std::span<const std::uint8_t, 32> k_enroll,
                                                    std::span<const std::uint8_t> sealed);

std::vector<std::string> sas_words(const Key32& offer_eph_pub, const Key32& joiner_eph_pub, const RawCode& raw);

crypto::Bytes envelope_aad(const Id16& enroll_id, const Key32& joiner_device_pub, const Key32& offerer_device_pub,
                           const Key32& offer_eph_pub, const Key32& joiner_eph_pub);

}  // namespace pn::enroll
