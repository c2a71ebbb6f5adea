/*
 * Prints the tool's name and build version, then returns success.
 */
#include "command.hpp"

PNCTL_COMMAND(cmd_version, "version", "print the tool's version") {
  fmt::print("pnctl {}\n", PELLUN_VERSION);
  return 0;
}
