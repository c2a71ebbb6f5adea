#pragma once
// UTF-8 and UTF-16 conversions for the clipboard's wide formats. Both are
// lossy in the one way these formats need: what cannot be carried becomes
// U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace pn::desktop::clipboard {

// Ill-formed UTF-8 sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
// The length of the text in UTF-16 units, without converting it.
std::size_t utf16_length(std::string_view utf8);

}  // namespace pn::desktop::clipboard
