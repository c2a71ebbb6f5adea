#pragma once
// The FileGroupDescriptorW block that describes a remote clip's files to a
// paste target: a 32-bit count, then one 592-byte wide descriptor per file
// with its size and its backslash-separated name. Pure.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "shell/clipboard/promise_plan.hpp"

namespace pn::desktop::clipboard {

inline constexpr std::size_t kFileDescriptorSize = 592;
inline constexpr std::size_t kMaxDescribedFiles = 4096;

// Nothing when there are no files or more than 4096, or when a path is not
// a clean relative path (empty, absolute, a backslash, a control or reserved
// character, an empty, "." or ".." part) or its name takes 260 UTF-16 units
// or more.
std::optional<std::vector<std::uint8_t>> file_group_descriptor(std::span<const promise_plan::AnnouncedFile> files);

}  // namespace pn::desktop::clipboard
