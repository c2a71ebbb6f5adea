#pragma once
// The debug text of a PnError for diagnostic lines: the kind's name, and for
// kinds that carry a text the text as a quoted debug string in parentheses
// (Transport("...")); the alternate form puts the string on a line of its
// own, indented by four spaces and followed by a comma.

#include <string>
#include <string_view>

#include "domain/pn_error.hpp"

namespace pn::desktop {

// Between double quotes: backslash before " and \, \0 \t \n \r for those,
// \u{..} (lowercase hex) for the other control characters.
std::string debug_string(std::string_view text);

std::string pn_error_debug(const PnError& error, bool alternate = false);

}  // namespace pn::desktop
