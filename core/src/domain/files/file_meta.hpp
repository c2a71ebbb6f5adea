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
// The largest block a receiver of this program takes.
inline constexpr std::uint32_t kMaxBlockSize = 4'194'304;

// Whether a file of no bytes is described (one block of no bytes: the hash of
// nothing) or refused with "empty file".
enum class EmptyFile : std::uint8_t { Refuse, Describe };

// The path's last component as a sending device names the file: trailing
// separators and "." are ignored; none for a root, "..", or a name that is
// not valid UTF-8.
std::optional<std::string> file_name_of(const std::filesystem::path& path);

// Checks, in this order: InvalidArgument "path has no file name"; Io "stat: "
// and the system error; InvalidArgument "path is a directory";
// InvalidArgument "path is not a regular file" (a fifo, socket or device
// node, which could block or never end); InvalidArgument "empty file" unless
// `empty` says Describe; InvalidArgument "block size must be at most 4194304
// bytes"; Io "open: " / "read: " and the system error; Internal "csprng: "
// and the source's error. A block size of 0 means kDefaultBlockSize; the
// last block may be shorter. Reads in chunks of at most 1 MiB.
Result<FileMeta> describe_file(const std::filesystem::path& path, std::uint32_t block_size = 0,
                               crypto::RandomSource& random = crypto::os_random(),
                               EmptyFile empty = EmptyFile::Refuse);

}  // namespace pn::file_meta
