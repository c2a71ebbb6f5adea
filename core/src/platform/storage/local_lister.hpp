#pragma once
// StorageLister over the local file system. Symbolic links are listed as
// what they are, never followed.

#include "ports/storage_listing.hpp"

namespace pn::platform {

class LocalStorageLister final : public StorageLister {
 public:
  Result<std::vector<StorageEntry>> list(const std::filesystem::path& dir) override;
};

}  // namespace pn::platform
