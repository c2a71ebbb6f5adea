#include "events/error_debug.hpp"

#include <fmt/format.h>

namespace pn::desktop {

std::string debug_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string pn_error_debug(const PnError& error, bool alternate) {
  const std::string_view name = error.kind_name();
  if (!kind_has_message(error.kind())) return std::string(name);
  if (alternate) return fmt::format("{}(\n    {},\n)", name, debug_string(error.message()));
  return fmt::format("{}({})", name, debug_string(error.message()));
}

}  // namespace pn::desktop
