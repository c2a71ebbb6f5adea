/*
 * Copies the record's file keys out under its lock, then asks the lookup about each with the lock
 * released.
 */
#include "services/sessions/receiver/blocked_offset.hpp"

#include <vector>

#include "domain/crypto/encoding.hpp"

namespace pn::sessions {

std::uint64_t largest_committed_offset(const FileProgressLookup& progress, ReceiveSessionRecord& record) {
  std::vector<std::string> keys;
  {
    auto sizes = record.file_sizes.lock();
    keys.reserve(sizes->size());
    for (const auto& [k, v] : *sizes) keys.push_back(k);
  }
  std::uint64_t best = 0;
  for (const auto& k : keys) {
    auto id = encoding::from_hex_array<16>(k);
    if (!id) continue;
    // Wire offsets of 5, 12 and 9 give 12.
    if (auto p = progress(record.session_id, *id); p && p->wire > best) best = p->wire;
  }
  return best;
}

}  // namespace pn::sessions
