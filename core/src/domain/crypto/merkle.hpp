#pragma once
// The merkle root over a file's block hashes: leaves SHA-256(0x00 || hash),
// each level pairs neighbours as SHA-256(0x01 || left || right), a last node
// without a partner moves up unchanged. No hashes: 32 zero bytes.

#include <span>

#include "domain/crypto/primitives.hpp"

namespace pn::crypto {

Digest32 merkle_root(std::span<const Digest32> block_hashes);

}  // namespace pn::crypto
