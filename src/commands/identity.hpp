#pragma once
// Version and identity commands: who this device is and how far it is set up.

#include <functional>
#include <optional>
#include <string>

#include "runtime/core_session/data_dir.hpp"

namespace pn::desktop::commands {

using HostNameLookup = std::function<std::optional<std::string>()>;

// The machine's name for get_os_device_name: COMPUTERNAME, then HOSTNAME,
// then the kernel's host name, each trimmed of white space and skipped when
// empty or not UTF-8; "Desktop" when none is usable.
std::string os_device_name(const core_session::EnvLookup& env, const HostNameLookup& host_name);
std::string os_device_name();

}  // namespace pn::desktop::commands
