/*
 * Copies a pattern and puts one checked segment in place of each "{}", so a single refused segment
 * means no path is returned at all.
 */
#include "wires/server_api/paths.hpp"

namespace pn::server_api {

bool valid_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '%' || c == ' ') return false;
  }
  return true;
}

std::expected<std::string, ServerApiError> fill_path(std::string_view pattern,
                                                     std::initializer_list<std::string_view> segments) {
  std::string out;
  auto next = segments.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      // Running out of segments fails like a refused one, while extra segments stay unread.
      // "/a/{}/b" with "x" gives "/a/x/b".
      if (next == segments.end() || !valid_segment(*next))
        return std::unexpected(ServerApiError::of(ServerApiError::Kind::BadRequest, "invalid path segment"));
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace pn::server_api
