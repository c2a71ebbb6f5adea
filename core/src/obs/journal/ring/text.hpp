#pragma once
// Character-level helpers for journal texts: texts are handled as Unicode
// characters, and whatever enters a journal comes out as valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace pn::obs::journal {

// Decodes UTF-8; a byte that starts no valid sequence reads as U+FFFD.
std::u32string decode_utf8_lossy(std::string_view text);
std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// The first `max_chars` characters of the text; when it is longer and
// `ellipsis` is set, followed by "…".
std::string cut_chars(std::string_view text, std::size_t max_chars, bool ellipsis);

// A letter or digit in the Unicode sense, "_" or "-".
bool is_word_char(char32_t c);

}  // namespace pn::obs::journal
