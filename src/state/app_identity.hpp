#pragma once
// Who the application is: the names its windows, its configuration and its
// commands report.

#include <string_view>

namespace pn::desktop {

inline constexpr std::string_view kProductName = "pellun";
inline constexpr std::string_view kAppIdentifier = "com.pellun.app";
inline constexpr std::string_view kAppVersion = "0.6.1";

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kQuickSendWindow = "quicksend";

}  // namespace pn::desktop
