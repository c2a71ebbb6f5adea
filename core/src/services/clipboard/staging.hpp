#pragma once
// The clipboard staging folder ("clipboard" under the storage root): one
// owner-only directory per received files clip, the staged names of its
// files, and the clean-ups that bound the folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "ports/storage_backend.hpp"

namespace pn::clipboard::staging {

inline constexpr std::size_t kMaxRelPathBytes = 512;
inline constexpr std::size_t kMaxRelPathParts = 33;
inline constexpr std::int64_t kStaleMs = 900'000;
inline constexpr std::int64_t kMaxAgeMs = 86'400'000;
inline constexpr std::uint64_t kBudgetBytes = 1'073'741'824;

// The directory part of a safe relative path ("" for a bare name), or
// nothing: empty, over 512 bytes, a backslash or NUL, over 33 parts, or an
// empty, "." or ".." part.
std::optional<std::string> safe_rel_path(std::string_view path);

// One staged name per file: its safe relative path, else its safe bare
// name, else its hex id; a clash numbered "stem (n).ext".
std::vector<std::string> flat_names(const std::vector<FileMeta>& files,
                                    const std::optional<std::vector<std::string>>& rel_paths);

std::filesystem::path root(StorageBackend& fs);
// The clip's directory; nothing for an id that is not 32 lowercase hex.
std::optional<std::filesystem::path> clip_dir(StorageBackend& fs, std::string_view clip_id);

// Creates the staging root, the clip's directory and `sub` below it, each
// owner-only (0700), never following a link; the directory made. Io on
// failure.
Result<std::filesystem::path> make_dirs(StorageBackend& fs, std::string_view clip_id, std::string_view sub);

void gc_unlisted(StorageBackend& fs, const std::vector<std::string>& keep);
void gc_stale(StorageBackend& fs, std::int64_t now_ms, const std::vector<std::string>& keep);
// Removes directories older than 24 h, then the oldest while the rest pass
// 1 GiB; the count removed. Staging "list the staging root: {}".
Result<std::size_t> sweep(StorageBackend& fs, std::int64_t now_ms);

}  // namespace pn::clipboard::staging
