#pragma once
// The frame key of the control seal: HKDF-SHA256-Expand of a 32-byte secret
// (used directly as the PRK) with the seal label and a context as info.

#include <cstdint>
#include <span>
#include <string_view>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"

namespace pn::control_seal {

inline constexpr std::string_view kFrameKeyLabel = "pellun/control-seal/v1";

// One key serves both directions; the direction byte in the nonce keeps them
// apart. The context is empty or the peer's seal salt. Cannot fail.
crypto::SecretKey32 derive_key(std::span<const std::uint8_t, 32> secret, crypto::ByteView context);

}  // namespace pn::control_seal
