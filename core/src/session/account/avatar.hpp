#pragma once
// Avatar values: "" (none), "preset:<id>" with an id of [a-z0-9-]{1,64}, or
// "img:" + base64 of a small JPEG, at most 4090 bytes in all. A picture the
// user picks is cut to its centred square and shrunk until it fits.

#include <filesystem>
#include <string>

#include "domain/pn_error.hpp"
#include "ports/storage_backend.hpp"

namespace pn::avatar {

inline constexpr std::size_t kMaxValueBytes = 4090;
inline constexpr std::uint64_t kMaxSourceBytes = 33'554'432;

// "img:" + base64 of the first size (96, 80, 64) and quality (75, 60, 45, 30)
// whose JPEG fits.
Result<std::string> encode_avatar_image(StorageBackend& storage, const std::filesystem::path& path);

// "preset:" + id, or InvalidArgument "avatar preset id must match [a-z0-9-]{1,64}, got \"...\"".
Result<std::string> parse_preset_value(const std::string& id);

}  // namespace pn::avatar
