#pragma once
// The CF_HDROP block (a DROPFILES header, then NUL-ended names ended by an
// empty name): read from another program's clipboard data, and written for
// the local paths of placeholders. Pure.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pn::desktop::clipboard {

inline constexpr std::size_t kDropFilesHeader = 20;
inline constexpr std::size_t kMaxDropNames = 4096;

// The block's paths in order, at most the first 4096. Empty when the block
// is malformed, an ANSI list has a byte of 0x80 or above, or any name is not
// a local drive path (then with a warning): such a clip is not published.
std::vector<std::string> hdrop_file_list(std::span<const std::uint8_t> block);

// A wide block listing the paths (their NUL characters left out).
std::vector<std::uint8_t> hdrop_payload(std::span<const std::string> paths);

}  // namespace pn::desktop::clipboard
