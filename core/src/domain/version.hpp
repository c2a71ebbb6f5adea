#pragma once
// The program's one version: the core's boot line, the diagnostics and the
// application's own answers all read it from here.

#include <string_view>

namespace pn {

inline constexpr std::string_view kVersion = "0.6.1";

}  // namespace pn
