#pragma once
// Appends text to a journal file in one write, creating it owner-only.

#include <filesystem>
#include <string_view>

namespace pn::obs::journal {

// False when the file cannot be opened or written.
bool append_whole(const std::filesystem::path& path, std::string_view text);

}  // namespace pn::obs::journal
