/*
 * Picks a STUN address from a list in its given order and walks a directory tree recursively for
 * its latest modification time.
 */
#include "domain/routines/small_routines.hpp"

#include <algorithm>

namespace pn {

std::optional<std::string> first_stun_address(std::span<const std::string> ice_servers) {
  for (const auto& url : ice_servers) {
    if (url.size() > 4 && url.starts_with("stun:")) return url;
  }
  return std::nullopt;
}

std::int64_t newest_change(StorageLister& storage, const StorageEntry& entry, std::uint32_t depth_budget) {
  if (depth_budget == 0 || !entry.is_dir) return entry.modified_ms;
  auto children = storage.list(entry.path);
  if (!children) return entry.modified_ms;
  std::int64_t newest = entry.modified_ms;
  // The zero check above keeps this unsigned subtraction from wrapping; a budget of 1 reads the
  // children without listing them.
  for (const auto& child : *children) newest = std::max(newest, newest_change(storage, child, depth_budget - 1));
  return newest;
}

}  // namespace pn
