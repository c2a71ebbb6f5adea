#pragma once
// Keys and salts of one repeated byte, for tests that need several distinct
// but recognisable values.

#include <array>
#include <cstdint>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "services/control/service.hpp"

namespace pn::test {

inline crypto::SecretKey32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return crypto::SecretKey32(k);
}
inline crypto::PublicKey32 pub_of(std::uint8_t fill) {
  crypto::PublicKey32 k{};
  k.fill(fill);
  return k;
}
inline control::BootSealSalt salt_of(std::uint8_t fill) {
  control::BootSealSalt s{};
  s.fill(fill);
  return s;
}

}  // namespace pn::test
