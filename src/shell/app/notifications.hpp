#pragma once
// The OS notification facility: desktop notifications through the session's
// notification server (libnotify), under the application's identifier.
// Native code raises them; the page cannot.

#include <expected>
#include <optional>
#include <string>

namespace pn::desktop::app {

// Once, at start-up. False when the facility could not start (logged).
bool init_notifications();

// Shows one notification; a missing title is the product name. The error
// text when the server refused or there is none.
std::expected<void, std::string> show_notification(const std::optional<std::string>& title, const std::string& body);

}  // namespace pn::desktop::app
