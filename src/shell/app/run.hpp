#pragma once
// The desktop program's start-up: logging, the relay settings, a share link
// on the command line, the single-instance guard, the application context
// on its own thread, the windows, the tray and the loop.

namespace pn::desktop::app {

// Returns the process's exit code (0 when the user quit, or when the launch
// was handed to the running instance; 101 without an application context).
[[nodiscard]] int run(int argc, char** argv);

}  // namespace pn::desktop::app
