#pragma once
// Starting the desktop's own programs for the page: a file or a web
// address opened with the user's default application (xdg-open), a file
// shown in the file manager (its ShowItems over the session bus, else the
// folder opened), a settings program. Always an argument vector, never a
// shell; nothing waits for the program, and a reaper thread collects it.
// Every child of the program starts with its three standard descriptors
// alone: a viewer left running after we quit holds none of our sockets.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pn::desktop::launch {

// A child's standard descriptors: one of ours each, or /dev/null (-1).
struct ChildIo {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts argv[0] (a path, or looked up on PATH when `search_path`) with
// only its standard descriptors open: every other descriptor of this
// process, close-on-exec or not, is closed in the child. In a process group
// of its own when `own_group`. Its pid, or the error number of the start.
std::expected<pid_t, int> spawn_child(const std::vector<std::string>& argv, ChildIo io, bool search_path,
                                      bool own_group);

// Starts argv[0] (looked up on PATH) with the vector, detached, its output
// to /dev/null. The error text of the start on failure.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// Whether the program is on PATH as an executable file.
bool on_path(std::string_view program);

// xdg-open with the one argument.
std::expected<void, std::string> open_with_default(const std::string& target);

// org.freedesktop.FileManager1.ShowItems with the file's URI on the session
// bus, within a few seconds; on failure the folder that holds the file is
// opened with the default application.
std::expected<void, std::string> reveal(const std::filesystem::path& file);

// Starts the first of the programs (each an argument vector) that is on
// PATH; false when none is, or the one found cannot be started (the
// caller's "no settings launcher").
bool start_first_installed(const std::vector<std::vector<std::string>>& candidates);

// The desktop's settings program on a pane ("network", "bluetooth", ...):
// GNOME's, KDE's or XFCE's, whichever is installed.
bool start_settings(std::string_view pane);
// The firewall's own settings program: firewalld's or ufw's.
bool start_firewall_settings();

}  // namespace pn::desktop::launch
