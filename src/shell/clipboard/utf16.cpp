/*
 * Converts between UTF-8 and UTF-16 by going through single code points. UTF-8 input is repaired
 * first, because the decoder trusts lead bytes and does not check them; UTF-16 input is checked
 * while it is read.
 */
#include "shell/clipboard/utf16.hpp"

#include "domain/record/text.hpp"

namespace pn::desktop::clipboard {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes valid UTF-8 (the caller replaced anything ill-formed first).
template <typename F>
void for_each_code_point(std::string_view valid, F&& f) {
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    char32_t cp = 0;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      n = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      n = 3;
    } else {
      cp = c & 0x07;
      n = 4;
    }
    // The second bound keeps a sequence cut off at the end of the text from reading past it.
    for (std::size_t k = 1; k < n && i + k < valid.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    f(cp);
    i += n;
  }
}

// Expects a code point that is not a surrogate. U+20AC takes the three-byte branch and becomes E2
// 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  const std::string valid = pn::record::replace_invalid_utf8(text);
  std::u16string out;
  // UTF-8 never has fewer bytes than UTF-16 has units, so this one reservation is enough.
  out.reserve(valid.size());
  for_each_code_point(valid, [&](char32_t cp) {
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // U+1F600 leaves 0xF600 here; its upper bits give D83D and its lower ten bits give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    }
  });
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    // The length test comes before the look at the next unit, so a high surrogate at the very end
    // falls through to the replacement branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t n = 0;
  // The repaired string is a temporary that lives until this call ends, so the view into it stays
  // valid.
  for_each_code_point(pn::record::replace_invalid_utf8(utf8), [&](char32_t cp) { n += cp < 0x10000 ? 1 : 2; });
  return n;
}

}  // namespace pn::desktop::clipboard
