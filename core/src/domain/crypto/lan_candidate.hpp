#pragma once
// A device's LAN address sealed for the other devices of its account: the
// key comes from the account's key material, the sealed text names the
// sending device and the time it was sealed, so the server that relays it
// can neither read it nor pass one device's address off as another's.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"

namespace pn::lan_candidate {

inline constexpr std::string_view kLabel = "pellun/lan-candidate/v2";
inline constexpr std::size_t kPlainLen = 58;
inline constexpr std::size_t kSealedLen = 86;
inline constexpr std::int64_t kFreshnessMs = 120'000;

struct Opened {
  boost::asio::ip::address address;
  std::uint64_t timestamp_ms = 0;
};

// Exactly 64 lowercase hex characters.
Result<std::array<std::uint8_t, 32>> decode_device_id(std::string_view device_id);
crypto::SecretKey32 derive_key(std::span<const std::uint8_t, 32> key_material);
Result<crypto::Bytes> seal(std::span<const std::uint8_t, 32> key_material, std::string_view own_device_id,
                           const boost::asio::ip::address_v4& address, std::uint64_t unix_ms,
                           crypto::RandomSource& random = crypto::os_random());
// `claimed_device_id` is the id the server relayed the candidate under.
Result<Opened> open(std::span<const std::uint8_t, 32> key_material, std::string_view claimed_device_id,
                    std::span<const std::uint8_t> sealed, std::int64_t now_ms);

}  // namespace pn::lan_candidate

namespace pn::crypto {

// ChaCha20-Poly1305 open under a 32-byte key; VerificationFailed "AEAD open
// failed" for any failure.
Result<SecretBytes> aead_open_32(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                                 ByteView aad, ByteView ciphertext);

}  // namespace pn::crypto
