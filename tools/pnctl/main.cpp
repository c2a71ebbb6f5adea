/*
 * Looks up the first argument in the command registry, runs that command with the remaining
 * arguments and returns its exit code. Before returning, main waits for detached threads to end,
 * and the stdin helpers serve commands that read their input there.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "command.hpp"
#include "platform/thread/malloc_arenas.hpp"
#include "platform/thread/os_thread.hpp"

namespace pnctl {

std::vector<Command>& registry() {
  // Built on the first call, so static initialisers in other source files can add commands
  // whatever order they run in.
  static std::vector<Command> commands;
  return commands;
}

std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

std::vector<std::string> stdin_lines() {
  const std::string all = read_stdin();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    // A last line without a newline still counts, while a final newline adds no empty line:
    // "a\n\nb\n" gives "a", "" and "b".
    if (end == std::string::npos) end = all.size();
    lines.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace pnctl

namespace {

void print_help() {
  // Sorts a copy, so the registry keeps its own order.
  auto commands = pnctl::registry();
  std::sort(commands.begin(), commands.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  fmt::print("pnctl: developer tool for the pellun core\n\nusage: pnctl <command> [args]\n\ncommands:\n");
  for (const auto& c : commands) fmt::print("  {:<22} {}\n", c.name, c.usage);
}

}  // namespace

int main(int argc, char** argv) {
  pn::bound_malloc_arenas();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    print_help();
    return args.empty() ? pnctl::kUsage : 0;
  }
  for (const auto& c : pnctl::registry()) {
    if (c.name != args[0]) continue;
    const int rc = c.run(std::span<const std::string>(args).subspan(1));
    // The exit handlers (libcrypto's among them) must not run under a
    // thread of a closed session still at work.
    if (auto left = pn::wait_detached_threads(std::chrono::seconds(20)); !left.empty()) {
      std::string names;
      for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
      std::fprintf(stderr, "pnctl: threads still running at exit: %s\n", names.c_str());
      // A command's own failure code is kept; 3 only replaces a success.
      return rc == 0 ? 3 : rc;
    }
    return rc;
  }
  return pnctl::usage_error("unknown command '{}' (pnctl help lists them)", args[0]);
}
