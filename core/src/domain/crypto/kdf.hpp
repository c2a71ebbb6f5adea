#pragma once
// Key derivation: HKDF-SHA256 (RFC 5869) and the labelled MAC of the BLE
// reconnect. Every label is product word, purpose and version
// ("pellun/probe/v1") and goes in as the info string or the MAC's prefix.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"

namespace pn::crypto::kdf {

inline constexpr std::size_t kMaxExpandLength = 255 * 32;

using Prk = std::span<const std::uint8_t, 32>;

// HKDF-Extract: the pseudo-random key of a salt and the input keying material.
SecretKey32 hkdf_extract(ByteView salt, ByteView ikm);

// HKDF-Expand with the PRK used directly (no extract step), 32 bytes out:
// HMAC-SHA256(prk, info || 0x01).
SecretKey32 hkdf_expand32(Prk prk, ByteView info);
inline SecretKey32 hkdf_expand32(Prk prk, std::string_view info) { return hkdf_expand32(prk, as_bytes(info)); }

// HKDF-Expand for any length up to kMaxExpandLength; a longer request is a
// broken invariant (every caller asks for a fixed length).
SecretBytes hkdf_expand(Prk prk, ByteView info, std::size_t length);
inline SecretBytes hkdf_expand(Prk prk, std::string_view info, std::size_t length) {
  return hkdf_expand(prk, as_bytes(info), length);
}

}  // namespace pn::crypto::kdf

namespace pn::crypto {

inline constexpr std::string_view kBleReconnectOpenerLabel = "pellun/ble-reconnect-opener/v1";

// HMAC-SHA256 keyed with `key` over the reconnect-opener label, then `first`,
// then `second`, nothing between them.
SecretKey32 derive_labelled_key(std::span<const std::uint8_t, 32> key, ByteView first, ByteView second);

}  // namespace pn::crypto
