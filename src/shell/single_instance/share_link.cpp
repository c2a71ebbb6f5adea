/*
 * Picks share codes and paste folders out of command-line arguments by plain text matching,
 * without touching the file system.
 */
#include "shell/single_instance/share_link.hpp"

#include <algorithm>


namespace pn::desktop {

std::optional<std::string> share_code_from_arg(std::string_view arg) {
  if (!arg.starts_with(kShareLinkPrefix)) return std::nullopt;
  std::string_view rest = arg.substr(kShareLinkPrefix.size());
  // Without "?" or "#" the search gives npos, and substr keeps the whole rest.
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 32) return std::nullopt;
  const bool alnum = std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  if (!alnum) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> first_share_code(std::span<const std::string> args) {
  for (const std::string& a : args) {
    // An argument with the prefix but an invalid code is passed over, and the search goes on.
    if (auto code = share_code_from_arg(a)) return code;
  }
  return std::nullopt;
}

std::optional<std::string> paste_request(std::span<const std::string> args) {
  constexpr std::string_view kOption = "--paste-into";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // The first argument starting with the option decides: "--paste-intoX" or a missing folder
    // ends the search with nothing, even if a valid request follows.
    if (!a.starts_with(kOption)) continue;
    std::string folder;
    if (a.size() == kOption.size()) {
      if (i + 1 >= args.size()) return std::nullopt;
      folder = args[i + 1];
    } else if (a[kOption.size()] == '=') {
      folder = a.substr(kOption.size() + 1);
    } else {
      return std::nullopt;
    }
    // Every absolute path here starts with "/": only an option-like or empty folder is refused.
    if (folder.empty() || folder.front() == '-') return std::nullopt;
    return folder;
  }
  return std::nullopt;
}

}  // namespace pn::desktop
