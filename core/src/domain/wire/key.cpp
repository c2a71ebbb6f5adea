/*
 * Derives a frame key by expanding the secret over the label bytes followed by the context; both
 * ends need the same order to agree.
 */
#include "domain/wire/key.hpp"

#include "domain/crypto/kdf.hpp"

namespace pn::control_seal {

crypto::SecretKey32 derive_key(std::span<const std::uint8_t, 32> secret, crypto::ByteView context) {
  crypto::SecretBytes info;
  info.reserve(kFrameKeyLabel.size() + context.size());
  info.insert(info.end(), kFrameKeyLabel.begin(), kFrameKeyLabel.end());
  info.insert(info.end(), context.begin(), context.end());
  return crypto::kdf::hkdf_expand32(secret, crypto::ByteView(info));
}

}  // namespace pn::control_seal
