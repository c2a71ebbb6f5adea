#pragma once
// The content type of a served file: from its leading bytes by a table of
// known signatures, else (or when that says "text/plain") from its extension.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pn::desktop::ui_files {

// The signature table's answer, tried in a fixed order; nothing when no
// signature matches.
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> bytes);

// By extension: the text after the last "."; no "." gives
// "application/octet-stream", an unknown extension "text/html".
std::string_view content_type_by_extension(std::string_view path);

// The type a response carries. A ".svg" path is never sniffed.
std::string_view content_type(std::string_view path, std::span<const std::uint8_t> bytes);

}  // namespace pn::desktop::ui_files
