#pragma once
// The storage backend over the local file system, rooted at the data
// directory. Stateless: any thread may call it at any time.

#include <filesystem>

#include "ports/storage_backend.hpp"

namespace pn::platform::posix {

inline constexpr std::string_view kLogTarget = "pn::platform::posix";

class FileStorage final : public StorageBackend {
 public:
  explicit FileStorage(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const override { return root_; }
  std::filesystem::path join(std::string_view name) const override { return root_ / std::string(name); }
  Result<std::vector<std::uint8_t>> read(const std::filesystem::path& path) override;
  Result<std::vector<std::uint8_t>> read_regular(const std::filesystem::path& path, std::uint64_t max_bytes) override;
  Result<std::size_t> read_at(const std::filesystem::path& path, std::uint64_t offset,
                              std::span<std::uint8_t> buffer) override;
  Status write_at(const std::filesystem::path& path, std::uint64_t offset,
                  std::span<const std::uint8_t> bytes) override;
  Result<StorageMetadata> metadata(const std::filesystem::path& path) override;
  Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) override;
  using StorageBackend::write_atomic;
  Status create_dir_all(const std::filesystem::path& path) override;
  Status remove_dir_all(const std::filesystem::path& path) override;
  Result<std::vector<StorageEntry>> list_dir(const std::filesystem::path& path) override;
  Result<Placed> finalize(const std::filesystem::path& source, const std::filesystem::path& destination) override;

 private:
  std::filesystem::path root_;
};

// The temporary name of an atomic write of `target`: "." + file name +
// ".tmp." + process id + "." + nanoseconds of the current second.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::int64_t unix_ns);

}  // namespace pn::platform::posix
