#pragma once
// The firewall commands' process-wide state and steps: which firewall this
// desktop runs and whether our rules are in place (cached for 2 s), and one
// elevated change at a time (pkexec, one prompt: every rule's command goes
// to one `xargs -0 -n N <tool>` as NUL-separated words on its standard
// input, so no shell ever reads them), at most one per 5 s. Every program is
// taken from its fixed place in the system, never from the search path. The
// programs run through a Runner, so tests see every argument vector and
// change nothing.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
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
  std::string err;     // standard error
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the vector (argv[0] a full path, never looked up on PATH) with
  // `input` on its standard input, waits at most `limit_ms`.
  virtual RunResult run(const std::vector<std::string>& argv, std::int64_t limit_ms, std::string_view input = {}) = 0;
};

// Child processes with their standard output and error read, never a shell.
std::shared_ptr<Runner> process_runner();

// Where the firewall's programs and settings are: each program at a fixed
// path of the system, never from the search path, and a settings file's text.
struct System {
  // The full path of "pkexec", "xargs", "ufw" or "firewall-cmd", or nothing
  // when it is not installed.
  std::function<std::optional<std::string>(std::string_view program)> tool;
  std::function<std::optional<std::string>(const std::string& path)> read_file;
};
// This machine's: the programs under /usr/bin, /usr/sbin (and /bin, /sbin).
System system_files();

// ufw's own settings: whether ufw.conf turns it on ("ENABLED=yes"), nothing
// when the text does not say.
std::optional<bool> ufw_enabled(std::string_view ufw_conf);

inline constexpr std::int64_t kCacheMs = 2000;
inline constexpr std::int64_t kCoolDownMs = 5000;
inline constexpr std::int64_t kChangeLimitMs = 120'000;
inline constexpr std::int64_t kListLimitMs = 10'000;

class Desk {
 public:
  Desk(std::shared_ptr<Runner> runner, std::shared_ptr<Clock> clock, System system = system_files());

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
  const System system_;
  std::atomic<bool> pending_{false};
  Mutex<std::optional<std::int64_t>> last_request_{"firewall request lock"};
  Mutex<std::optional<std::pair<std::int64_t, Probe>>> cache_{"firewall status lock"};
};

// The process's desk: the process runner on the system clock.
Desk& desk();

}  // namespace pn::desktop::firewall
