#pragma once
// The program's one version: the core's boot line, the diagnostics and the
// application's own answers all read it from here.

#include <string_view>

namespace pn {

inline constexpr std::string_view kVersion = "0.6.1";

// The platform this build runs on, as boot lines and published fields name it.
inline constexpr std::string_view kPlatformOs = "linux";

}  // namespace pn
