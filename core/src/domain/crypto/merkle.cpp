/*
 * Hashes the block hashes into tagged leaves, then folds each level in pairs until a single node
 * is left.
 */
#include "domain/crypto/merkle.hpp"

#include <vector>

namespace pn::crypto {

Digest32 merkle_root(std::span<const Digest32> block_hashes) {
  if (block_hashes.empty()) return Digest32{};
  static constexpr std::uint8_t kLeaf = 0x00, kNode = 0x01;
  std::vector<Digest32> level;
  level.reserve(block_hashes.size());
  for (const auto& h : block_hashes) level.push_back(sha256({ByteView(&kLeaf, 1), h}));
  while (level.size() > 1) {
    std::vector<Digest32> up;
    up.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) up.push_back(sha256({ByteView(&kNode, 1), level[i], level[i + 1]}));
    // With three leaves the first pass leaves node(0,1) and leaf 2 as it was; the second pass
    // joins those two.
    if (level.size() % 2 == 1) up.push_back(level.back());
    level = std::move(up);
  }
  return level.front();
}

}  // namespace pn::crypto
