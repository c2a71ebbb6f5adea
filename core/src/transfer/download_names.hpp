#pragma once
// Names of received files: what an offered name may become in the download
// directory, and the free path a finished file is moved to.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ports/storage_backend.hpp"

namespace pn::transfer {

inline constexpr std::uint32_t kMaxNumberedName = 999;
// The longest file name (in bytes) the download directory's file system takes.
inline constexpr std::size_t kMaxNameBytes = 255;

// An extension this long or shorter (with its dot) survives a shortening.
inline constexpr std::size_t kMaxKeptExtension = 32;

// The last component of the offered name, slash and backslash both taken as
// separators; nothing for an empty, "." or ".." component, or one that is
// not UTF-8 or holds a NUL or another control character. A name past
// kMaxNameBytes is shortened to fit (fit_name_limit), so it can be saved.
std::optional<std::string> safe_file_name(std::string_view offered);

// The name cut on a character boundary to kMaxNameBytes, its stem giving
// way to keep its extension when that is at most kMaxKeptExtension bytes.
std::string fit_name_limit(std::string_view name);

// "stem (n).ext", or "stem (n)" for a name without an extension (a leading
// dot alone is no extension); the stem cut short (on a character boundary)
// when the result would pass kMaxNameBytes.
std::string numbered_name(std::string_view safe_name, std::uint64_t n);

// The download path for a safe name: the name itself when nothing is there,
// else the first free "name (n).ext" for n = 2..999, else one numbered with
// `unix_ms` unchecked. Only chooses; the move must still refuse a name that
// appeared meanwhile.
std::filesystem::path unique_download_path(StorageBackend& host, const std::filesystem::path& download_dir,
                                           std::string_view safe_name, std::int64_t unix_ms);

}  // namespace pn::transfer
