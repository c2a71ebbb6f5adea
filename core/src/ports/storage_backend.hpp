#pragma once
// StorageBackend: how the core's stores reach the files of the data
// directory. Every JSON store is replaced through write_atomic; a finished
// download is moved into place with finalize, which never replaces a file. Errors are Io values whose
// message is the system's text, for the caller to put after its own prefix
// ("write app settings: {}").

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"
#include "ports/storage_listing.hpp"

namespace pn {

struct StorageMetadata {
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;  // Unix milliseconds; 0 for earlier times
  bool is_dir = false;           // a link to a directory is not one
};

class StorageBackend : public StorageLister {
 public:
  virtual const std::filesystem::path& root() const = 0;
  virtual std::filesystem::path join(std::string_view name) const = 0;
  virtual Result<std::vector<std::uint8_t>> read(const std::filesystem::path& path) = 0;
  // For files a user names: a regular file only (never a device or a FIFO,
  // which could block or never end), and at most `max_bytes` + 1 bytes of
  // it, so a caller sees that it was too large. InvalidArgument "not a
  // regular file" for anything else.
  virtual Result<std::vector<std::uint8_t>> read_regular(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes) = 0;
  // Fills the buffer from the offset until it is full or the file ends,
  // retrying interrupted reads; the count read.
  virtual Result<std::size_t> read_at(const std::filesystem::path& path, std::uint64_t offset,
                                      std::span<std::uint8_t> buffer) = 0;
  // Writes every byte at the offset, retrying interrupted writes.
  virtual Status write_at(const std::filesystem::path& path, std::uint64_t offset,
                          std::span<const std::uint8_t> bytes) = 0;
  virtual Result<StorageMetadata> metadata(const std::filesystem::path& path) = 0;
  // A temporary file beside the target, owner-only, flushed and renamed over
  // it; on failure the target keeps its contents and no temporary remains.
  virtual Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) = 0;
  virtual Status create_dir_all(const std::filesystem::path& path) = 0;
  virtual Status remove_dir_all(const std::filesystem::path& path) = 0;
  // Entries with size 0 for directories; only real directories are flagged.
  virtual Result<std::vector<StorageEntry>> list_dir(const std::filesystem::path& path) = 0;
  // Moves the file to a name nothing holds yet; across file systems copies
  // it (created exclusively) and removes the source. A name already taken,
  // by a file, a directory or a link (even a dangling one), is never
  // replaced nor followed: the answer is NameTaken and the source stays.
  enum class Placed : std::uint8_t { Moved, NameTaken };
  virtual Result<Placed> finalize(const std::filesystem::path& source, const std::filesystem::path& destination) = 0;

  Result<std::vector<StorageEntry>> list(const std::filesystem::path& dir) override { return list_dir(dir); }

  Status write_atomic(const std::filesystem::path& path, std::string_view text) {
    return write_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

}  // namespace pn
