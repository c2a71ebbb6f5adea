#pragma once
// The credential envelope: the joiner's new certificate, the account seed,
// the roster and the profile as one CBOR map of fixed key order, sealed
// under the enrollment key. The writer and the strict reader accept only
// that shape.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "identity/cert/device_cert.hpp"

namespace pn::enroll {

inline constexpr std::size_t kMaxRoster = 256;
inline constexpr std::size_t kMaxProfile = 1032;
inline constexpr std::size_t kMaxProfileKey = 256;
inline constexpr std::size_t kMaxProfileValue = 4096;
// The longest length or count the envelope's two-byte forms hold.
inline constexpr std::size_t kMaxEnvelopeLength = 65'535;

struct ProfileEntry {
  std::string key;
  std::string value;
  std::uint64_t number = 0;
  friend bool operator==(const ProfileEntry&, const ProfileEntry&) = default;
};

struct EnrollCredential {
  crypto::PublicKey32 aid{};
  SignedCertBody cert;
  crypto::SecretKey32 seed;
  std::vector<SignedCertBody> roster;
  std::vector<ProfileEntry> profile;
};

// The plaintext bytes; SealFailed naming the first length or count above
// 65,535, which the envelope cannot represent.
Result<crypto::SecretBytes> encode_credential(const EnrollCredential& credential);
// Protocol with the reader's "envelope ..." text.
Result<EnrollCredential> decode_credential(std::span<const std::uint8_t> plaintext);

// The encoding's error, else the sealed envelope.
Result<crypto::Bytes> seal_credential(std::span<const std::uint8_t, 32> k_enroll, std::span<const std::uint8_t> aad,
                                      const EnrollCredential& credential);
// VerificationFailed "credential envelope failed to open (B.9.4)", or the reader's error.
Result<EnrollCredential> open_credential(std::span<const std::uint8_t, 32> k_enroll, std::span<const std::uint8_t> aad,
                                         std::span<const std::uint8_t> envelope);

}  // namespace pn::enroll
