#pragma once
// UTF-8 as the desktop side reads texts from the environment, the file
// system and the page: strictly (no overlong forms, no surrogates).

#include <optional>
#include <string>
#include <string_view>

namespace pn::desktop::text {

// The code point at `i`, moving `i` past it; nothing for an ill-formed
// sequence (`i` unchanged).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);

bool valid_utf8(std::string_view s);

// Every byte that starts no valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace pn::desktop::text
