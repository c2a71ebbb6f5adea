#pragma once
// Who the application is: the names its windows, its configuration and its
// commands report.

#include <string_view>

#include "domain/version.hpp"

namespace pn::desktop {

inline constexpr std::string_view kProductName = "pellun";
inline constexpr std::string_view kAppIdentifier = "com.pellun.app";
inline constexpr std::string_view kAppVersion = pn::kVersion;

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kQuickSendWindow = "quicksend";

}  // namespace pn::desktop
