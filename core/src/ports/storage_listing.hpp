#pragma once
// The directory listing of the core's storage interface: what the tree walks
// (newest change, byte totals) need of the data directory.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn {

struct StorageEntry {
  std::filesystem::path path;
  std::uint64_t size = 0;          // bytes; 0 for a directory
  std::int64_t modified_ms = 0;    // Unix milliseconds
  bool is_dir = false;
};

class StorageLister {
 public:
  virtual ~StorageLister() = default;
  // The entries of a directory, or the I/O error.
  virtual Result<std::vector<StorageEntry>> list(const std::filesystem::path& dir) = 0;
};

}  // namespace pn
