#pragma once
// Where the core keeps its data on this platform: PN_DATA_HOME joined with
// "pellun" when that is set and not empty; else $XDG_DATA_HOME/pellun
// (~/.local/share/pellun by default) as the local application-data folder;
// else $XDG_CONFIG_HOME/pellun (~/.config) as the roaming one; else the
// relative directory "pellun-data".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pn::core_session {

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

std::filesystem::path choose_data_dir(const EnvLookup& env = process_env);

// The download directory: the requested one when it can be created, else
// "downloads" inside the data directory.
std::filesystem::path default_download_dir(const std::filesystem::path& data_dir);

}  // namespace pn::core_session
