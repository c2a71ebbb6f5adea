#include "runtime/core_session/storage.hpp"

namespace pn::storage {

UsageTotal usage_walk(StorageBackend& storage, const std::filesystem::path& dir,
                      const std::filesystem::path& leave_out, std::uint32_t depth_budget) {
  UsageTotal total;
  if (depth_budget == 0) return total;
  auto entries = storage.list_dir(dir);
  if (!entries) return total;
  for (const auto& e : *entries) {
    if (!leave_out.empty() && e.path == leave_out) continue;
    if (e.is_dir) {
      const auto sub = usage_walk(storage, e.path, leave_out, depth_budget - 1);
      total.bytes += sub.bytes;
      total.files += sub.files;
    } else {
      total.files += 1;
      total.bytes += e.size;
    }
  }
  return total;
}

}  // namespace pn::storage
