#pragma once
// Scrubbing of every text that enters a journal: network addresses become
// "<ip>" / "<addr>", long hexadecimal runs (ids, keys) are shortened, and
// the whole text is capped at 600 characters. The output is valid UTF-8.

#include <string>
#include <string_view>

namespace pn::obs::journal {

std::string scrub_text(std::string_view text);

}  // namespace pn::obs::journal
