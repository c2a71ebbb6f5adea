#pragma once
// Descriptions remembered by the file's stamp: a file picked and then sent
// is hashed once, while it stays as it was when it was described.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "domain/files/file_meta.hpp"

namespace pn::file_meta {

// Descriptions kept: a whole pick of the most files one send session offers,
// so a page that picks them again (or sends them once more) hashes none.
inline constexpr std::size_t kRememberedDescriptions = 4096;

class DescribeCache {
 public:
  using Describer = std::function<Result<FileMeta>(const std::filesystem::path&, std::uint32_t,
                                                    crypto::RandomSource&, EmptyFile)>;
  explicit DescribeCache(std::size_t capacity = kRememberedDescriptions, Describer describer = describe_file)
      : capacity_(capacity), describer_(std::move(describer)) {}

  // describe_file's answer. The hashes come from the last description of
  // this path and block size while the file's device, inode, size,
  // modification and change times are those it had then; the file id is
  // drawn fresh every time, so two sends of one file stay two offers.
  Result<FileMeta> describe(const std::filesystem::path& path, std::uint32_t block_size,
                            crypto::RandomSource& random = crypto::os_random(), EmptyFile empty = EmptyFile::Refuse);

  std::size_t size() const;

 private:
  struct Stamp {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  struct Entry {
    Stamp stamp;
    FileMeta meta;
    std::uint64_t used = 0;
  };
  static std::optional<Stamp> stamp_of(const std::filesystem::path& path);

  const std::size_t capacity_;
  const Describer describer_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::uint32_t>, Entry> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace pn::file_meta
