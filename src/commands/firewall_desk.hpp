#pragma once
// The firewall commands' process-wide state and steps: which firewall this
// desktop runs and whether our rules are in place (cached for 2 s), and one
// elevated change at a time (pkexec, one prompt: every rule's command goes
// to one `xargs -0 -n N <tool>` as NUL-separated words on its standard
// input, so no shell ever reads them), at most one per 5 s. The programs run
// through a Runner, so tests see every argument vector and change nothing.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/error.hpp"
#include "commands/firewall_rules.hpp"
#include "domain/named_mutex.hpp"
#include "platform/clock/clock.hpp"

namespace pn::desktop::firewall {

struct RunResult {
  int exit = -1;       // -1: not started (then `out` says why), -2: no end in time
  std::string out;     // standard output
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the vector (argv[0] from PATH) with `input` on its standard input,
  // waits at most `limit_ms`.
  virtual RunResult run(const std::vector<std::string>& argv, std::int64_t limit_ms, std::string_view input = {}) = 0;
};

// Child processes with their standard output read, never a shell.
std::shared_ptr<Runner> process_runner();

inline constexpr std::int64_t kCacheMs = 2000;
inline constexpr std::int64_t kCoolDownMs = 5000;
inline constexpr std::int64_t kChangeLimitMs = 120'000;
inline constexpr std::int64_t kListLimitMs = 10'000;

class Desk {
 public:
  Desk(std::shared_ptr<Runner> runner, std::shared_ptr<Clock> clock);

  // The firewall in use and what its listing shows; never fails.
  Probe probe();
  // probe(), reused for 2 s.
  Probe status();
  // The change, elevated: the success text with its undo lines, or the
  // failure followed by the manual hint.
  std::expected<std::string, DesktopError> open_ports();

 private:
  const std::shared_ptr<Runner> runner_;
  const std::shared_ptr<Clock> clock_;
  std::atomic<bool> pending_{false};
  Mutex<std::optional<std::int64_t>> last_request_{"firewall request lock"};
  Mutex<std::optional<std::pair<std::int64_t, Probe>>> cache_{"firewall status lock"};
};

// The process's desk: the process runner on the system clock.
Desk& desk();

}  // namespace pn::desktop::firewall
