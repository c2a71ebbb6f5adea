#pragma once
// The command families: each gives the rows of the commands it owns. The
// table in mod.cpp fixes their order and kinds and joins them.

#include <span>

#include "commands/command.hpp"

namespace pn::desktop::commands {

std::span<const CommandRow> accounts_commands();
std::span<const CommandRow> avatar_commands();
std::span<const CommandRow> background_commands();
std::span<const CommandRow> ble_commands();
std::span<const CommandRow> clipboard_commands();
std::span<const CommandRow> discovery_commands();
std::span<const CommandRow> enrollment_commands();
std::span<const CommandRow> files_commands();
std::span<const CommandRow> firewall_commands();
std::span<const CommandRow> friends_commands();
std::span<const CommandRow> groups_commands();
std::span<const CommandRow> identity_commands();
std::span<const CommandRow> lifecycle_commands();
std::span<const CommandRow> nearby_commands();
std::span<const CommandRow> notify_commands();
std::span<const CommandRow> presence_commands();
std::span<const CommandRow> recovery_commands();
std::span<const CommandRow> settings_commands();
std::span<const CommandRow> share_commands();
std::span<const CommandRow> signal_commands();
std::span<const CommandRow> storage_commands();
std::span<const CommandRow> transfer_commands();

}  // namespace pn::desktop::commands
