#pragma once
// The one map of an Ed25519 public key onto X25519: the Montgomery form of
// its Edwards point, for sealing to a key that signs.

#include "domain/crypto/primitives.hpp"

namespace pn::crypto {

// u = (1 + y) / (1 - y) mod p, y the encoding without its sign bit; all
// zeros for the neutral point (y = 1), whose u is at infinity, as X25519
// refuses it. The point is not checked: the caller decides which points it takes.
PublicKey32 ed25519_pub_to_x25519(const PublicKey32& ed_pub);

}  // namespace pn::crypto
