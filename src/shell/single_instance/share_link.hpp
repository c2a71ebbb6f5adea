#pragma once
// Share links ("pellun://s/{code}") and "--paste-into" requests on a command
// line.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pn::desktop {

inline constexpr std::string_view kShareLinkPrefix = "pellun://s/";

// The share code of one argument: 1 to 32 ASCII letters or digits after the
// prefix, cut before "?" or "#", trailing "/" removed.
std::optional<std::string> share_code_from_arg(std::string_view arg);
// The first argument that yields a code.
std::optional<std::string> first_share_code(std::span<const std::string> args);

// The folder of the first "--paste-into" argument ("--paste-into F" or
// "--paste-into=F"); nothing for an empty folder or one starting with "-".
std::optional<std::string> paste_request(std::span<const std::string> args);

}  // namespace pn::desktop
