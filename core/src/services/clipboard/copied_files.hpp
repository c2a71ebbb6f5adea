#pragma once
// A files copy turned into the files a clip carries: the copied paths
// walked under the folder limits, each file described (hashed now for a
// small clip, named and sized only for a large one, hashed later), and the
// files clip built from the descriptors.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "services/clipboard/clip_record.hpp"

namespace pn::clipboard::copied {

inline constexpr std::size_t kMaxPaths = 16;
inline constexpr std::size_t kMaxFiles = 256;
inline constexpr int kMaxDepth = 32;
inline constexpr std::size_t kMaxRelBytes = 512;
inline constexpr std::uint64_t kSmallClipBytes = 67'108'864;
inline constexpr std::size_t kMaxClipBodyBytes = 122'880;

struct CopiedEntry {
  std::filesystem::path path;
  std::optional<std::string> rel_path;  // "/"-separated from the copied folder's parent; none for a lone file
  std::uint64_t size = 0;               // as the file system reported it when collected
  std::int64_t modified_ns = 0;         // likewise, its modification time
};

// A file's modification time in nanoseconds since 1970 (links followed); 0
// when it cannot be read.
std::int64_t modified_ns(const std::filesystem::path& path);
// The entries' modification times, in order.
std::vector<std::int64_t> modified_times(const std::vector<CopiedEntry>& entries);

// The final component made a safe file name, or "<unnamed>".
std::string copied_display_name(const std::filesystem::path& path);

// At most 16 paths and 256 files; folders walked to depth 32 with sorted
// entries, links and empty files inside them left out.
Result<std::vector<CopiedEntry>> collect(const std::vector<std::filesystem::path>& paths);

struct Described {
  std::vector<FileMeta> files;  // full descriptors; a large clip's carry no hashes yet
  bool large = false;
  std::optional<std::vector<std::string>> rel_paths;
};

// Small (at most 64 MiB in all): every file hashed now. Large: names, sizes
// and fresh ids only.
Result<Described> describe(const std::vector<CopiedEntry>& entries, crypto::RandomSource& random = crypto::os_random());

// What a clip carries of each file: no block hashes, no merkle root.
std::vector<FileMeta> clip_file_descs(const std::vector<FileMeta>& full);

std::expected<ClipRecord, ClipboardError> new_files(std::string origin_device, std::vector<FileMeta> descs,
                                                    std::optional<std::vector<std::string>> rel_paths,
                                                    std::int64_t ts_ms,
                                                    crypto::RandomSource& random = crypto::os_random());

// A large clip's file hashed in the background: refused when it is no
// longer a regular file or its size changed since the copy; `file_id` is
// the one the clip announced.
Result<FileMeta> hash_copied(const std::filesystem::path& path, const Id16& file_id, std::uint64_t copied_size);

}  // namespace pn::clipboard::copied
