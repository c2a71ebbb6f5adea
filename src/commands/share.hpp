#pragma once
// The share code that arrived with a launch ("pellun://s/{code}"), kept
// until the page takes it with take_deep_link. Start-up and later launches
// set it; a newer code replaces an older one.

#include <optional>
#include <string>

namespace pn::desktop::commands::share {

// pending_deep_link, behind "pending deep link lock": set replaces, take empties.
void set_pending_deep_link(std::string code);
std::optional<std::string> take_pending_deep_link();

}  // namespace pn::desktop::commands::share
