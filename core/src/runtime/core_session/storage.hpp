#pragma once
// The usage walk of the storage commands: bytes and files under a folder.

#include <cstdint>
#include <filesystem>

#include "ports/storage_backend.hpp"

namespace pn::storage {

inline constexpr std::uint32_t kUsageWalkDepth = 16;

struct UsageTotal {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  friend bool operator==(const UsageTotal&, const UsageTotal&) = default;
};

// Unreadable directories count as empty; `leave_out` (when not empty) and
// everything under it are skipped; nothing below the depth budget counts.
UsageTotal usage_walk(StorageBackend& storage, const std::filesystem::path& dir,
                      const std::filesystem::path& leave_out, std::uint32_t depth_budget);

}  // namespace pn::storage
