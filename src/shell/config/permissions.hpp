#pragma once
// Which of the shell's own operations a window's page may call. The
// program's commands have no entries: they go to the dispatcher from either
// window. Every operation without a grant is refused for every window.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pn::desktop::config {

struct Grant {
  std::string_view operation;
  bool main = false;
  bool quicksend = false;
};

// The 95 operations that have grants; every grant is for the local origin.
std::span<const Grant> permission_table();

// Nothing when the call may pass, else "Command {op} not allowed by ACL".
std::optional<std::string> check_shell_operation(std::string_view operation, std::string_view window_label,
                                                 bool local_origin);

}  // namespace pn::desktop::config
