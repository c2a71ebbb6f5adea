#pragma once
// Describing a local file for sending: its name, size, whole-file and
// per-block SHA-256, merkle root and a fresh random file id, read once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "domain/crypto/primitives.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"

namespace pn::file_meta {

inline constexpr std::uint32_t kDefaultBlockSize = 4'194'304;

// The path's last component as a sending device names the file: trailing
// separators and "." are ignored; none for a root, "..", or a name that is
// not valid UTF-8.
std::optional<std::string> file_name_of(const std::filesystem::path& path);

// Checks, in this order: InvalidArgument "path has no file name"; Io "stat: "
// and the system error; InvalidArgument "path is a directory";
// InvalidArgument "empty file"; Io "open: " / "read: " and the system error;
// Internal "csprng: " and the source's error. A block size of 0 means
// kDefaultBlockSize; the last block may be shorter.
Result<FileMeta> describe_file(const std::filesystem::path& path, std::uint32_t block_size = 0,
                               crypto::RandomSource& random = crypto::os_random());

}  // namespace pn::file_meta
