#include "obs/journal/ring/scrub.hpp"

#include <optional>
#include <vector>

#include "obs/journal/ring/text.hpp"

namespace pn::obs::journal {
namespace {

using U32 = std::u32string;
using U32View = std::u32string_view;

constexpr std::size_t kLongHexRun = 16;
constexpr std::size_t kLongHexKeep = 8;
constexpr std::size_t kMaxChars = 600;
constexpr char32_t kEllipsis = 0x2026;

bool is_hex(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }
bool is_dec(char32_t c) { return c >= U'0' && c <= U'9'; }
bool in_address_set(char32_t c) { return is_hex(c) || c == U':' || c == U'.'; }

std::vector<U32View> split(U32View s, char32_t sep) {
  std::vector<U32View> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Four dot-separated parts of one to three decimal digits (values unchecked).
bool is_ipv4(U32View s) {
  const auto parts = split(s, U'.');
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (p.empty() || p.size() > 3) return false;
    for (char32_t c : p)
      if (!is_dec(c)) return false;
  }
  return true;
}

bool all_decimal(U32View s) {
  for (char32_t c : s)
    if (!is_dec(c)) return false;
  return true;
}

// The rewrite of a delimited run, or nothing when it stays as it is.
std::optional<U32> classify(U32View run) {
  const std::size_t colon = run.find(U':');
  if (colon != U32View::npos) {
    const U32View host = run.substr(0, colon);
    const U32View port = run.substr(colon + 1);
    if (is_ipv4(host) && !port.empty() && port.find(U':') == U32View::npos && all_decimal(port))
      return U"<ip>:" + U32(port);
  }
  if (is_ipv4(run)) return U"<ip>";
  if (run.find(U'.') != U32View::npos) return std::nullopt;
  const auto parts = split(run, U':');
  for (auto p : parts)
    if (p.size() > 4) return std::nullopt;
  std::size_t non_empty = 0;
  for (auto p : parts) non_empty += p.empty() ? 0 : 1;
  if (run.find(U"::") != U32View::npos) {
    if (parts.size() >= 3 && non_empty >= 2) return U"<addr>";
  } else if (parts.size() >= 4 && non_empty == parts.size()) {
    return U"<addr>";
  }
  return std::nullopt;
}

// An IPv6 address ending in an embedded IPv4 address ("::ffff:10.0.0.1").
bool is_ipv6_with_ipv4_tail(U32View run) {
  const std::size_t last = run.rfind(U':');
  if (last == U32View::npos || !is_ipv4(run.substr(last + 1))) return false;
  const U32View head = run.substr(0, last);
  if (head.find(U'.') != U32View::npos) return false;
  for (auto p : split(head, U':'))
    if (p.size() > 4) return false;
  std::size_t colons = 0;
  for (char32_t c : head) colons += c == U':' ? 1 : 0;
  return run.find(U"::") != U32View::npos || colons >= 2;
}

// Addresses the plain rules leave whole because of sentence punctuation
// ("reach 10.0.0.5: refused", "from 10.0.0.5.") or an IPv4 tail.
std::optional<U32> classify_punctuated(U32View run) {
  std::size_t a = 0;
  std::size_t b = run.size();
  while (a < b && (run[a] == U'.' || run[a] == U':')) ++a;
  while (b > a && (run[b - 1] == U'.' || run[b - 1] == U':')) --b;
  if (a == b) return std::nullopt;
  if (b - a != run.size()) {
    if (auto inner = classify(run.substr(a, b - a))) return U32(run.substr(0, a)) + *inner + U32(run.substr(b));
  }
  // Leading colons belong to an IPv6 address ("::ffff:10.0.0.1").
  if (is_ipv6_with_ipv4_tail(run.substr(0, b))) return U"<addr>" + U32(run.substr(b));
  return std::nullopt;
}

U32 scrub_addresses(const U32& in) {
  U32 out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    if (!in_address_set(in[i])) {
      out.push_back(in[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < in.size() && in_address_set(in[j])) ++j;
    const U32View run(in.data() + i, j - i);
    const bool before = i == 0 || !is_word_char(in[i - 1]);
    const bool after = j == in.size() || !is_word_char(in[j]);
    std::optional<U32> rewritten;
    if (before && after) {
      rewritten = classify(run);
      if (!rewritten) rewritten = classify_punctuated(run);
    }
    if (rewritten) {
      out += *rewritten;
    } else {
      out.append(run);
    }
    i = j;
  }
  return out;
}

U32 shorten_hex_runs(const U32& in) {
  U32 out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    if (!is_hex(in[i])) {
      out.push_back(in[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < in.size() && is_hex(in[j])) ++j;
    if (j - i >= kLongHexRun) {
      out.append(in, i, kLongHexKeep);
      out.push_back(kEllipsis);
    } else {
      out.append(in, i, j - i);
    }
    i = j;
  }
  return out;
}

}  // namespace

std::string scrub_text(std::string_view text) {
  U32 chars = shorten_hex_runs(scrub_addresses(decode_utf8_lossy(text)));
  if (chars.size() > kMaxChars) {
    chars.resize(kMaxChars);
    chars.push_back(kEllipsis);
  }
  return encode_utf8(chars);
}

}  // namespace pn::obs::journal
