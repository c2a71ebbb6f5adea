#pragma once
// Small text routines of the codecs: UTF-8 checks and the quoted debug
// rendering used in error texts.

#include <string>
#include <string_view>

namespace pn::record {

bool valid_utf8(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// Between double quotes, with double quotes, backslashes and control
// characters escaped ("\n", "\t", "\u{1b}").
std::string debug_quote(std::string_view text);

}  // namespace pn::record
