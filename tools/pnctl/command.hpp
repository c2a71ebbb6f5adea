#pragma once
// Subcommand registry of pnctl. Each file registers its subcommands with
// PNCTL_COMMAND; main() dispatches on the first argument.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace pnctl {

using Args = std::span<const std::string>;
using Run = int (*)(Args args);

struct Command {
  std::string_view name;
  std::string_view usage;
  Run run;
};

std::vector<Command>& registry();

struct Registrar {
  explicit Registrar(Command c) { registry().push_back(c); }
};

// Exit code for bad usage or input; 1 is kept for "the operation failed".
inline constexpr int kUsage = 2;

template <class... A>
int usage_error(fmt::format_string<A...> f, A&&... a) {
  fmt::print(stderr, "pnctl: {}\n", fmt::format(f, std::forward<A>(a)...));
  return kUsage;
}

// Reads standard input whole.
std::string read_stdin();

// The lines of standard input: split at each line feed, a final empty piece
// (after the last terminator) dropped. Carriage returns stay in the line.
std::vector<std::string> stdin_lines();

}  // namespace pnctl

#define PNCTL_CONCAT2(a, b) a##b
#define PNCTL_CONCAT(a, b) PNCTL_CONCAT2(a, b)
#define PNCTL_COMMAND(fn, name, usage)                                                      \
  static int fn(pnctl::Args args);                                                          \
  static const pnctl::Registrar PNCTL_CONCAT(fn, _registrar){pnctl::Command{name, usage, fn}}; \
  static int fn([[maybe_unused]] pnctl::Args args)
