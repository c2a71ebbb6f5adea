#include "commands/firewall_desk.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "commands/launch.hpp"
#include "platform/thread/os_thread.hpp"

extern char** environ;

namespace pn::desktop::firewall {

namespace {

constexpr std::string_view kWaiting = "A firewall change is already waiting for your password.";
constexpr std::string_view kCoolDown = "Wait a few seconds before asking for the firewall change again.";
constexpr std::string_view kDismissed = "The administrator prompt was dismissed — nothing changed.";
constexpr std::string_view kTimedOut = "The firewall change did not finish in time — nothing may have changed.";
constexpr std::string_view kFailed = "The firewall command failed";
constexpr std::string_view kWhere = "a terminal as root";

class ProcessRunner final : public Runner {
 public:
  RunResult run(const std::vector<std::string>& argv, std::int64_t limit_ms, std::string_view input) override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return {-1, std::strerror(errno)};
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(in[0]);
    if (rc != 0) {
      ::close(fds[0]);
      ::close(in[1]);
      return {-1, std::strerror(rc)};
    }
    // The input is small (a few kilobytes), well under a pipe's buffer.
    std::size_t written = 0;
    while (written < input.size()) {
      const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    char buf[4096];
    bool open = true;
    // The output is read while the program runs, at most 1 MiB of it.
    while (open) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) < 0 && errno != EINTR) break;
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) open = false;
      else if (result.out.size() < (1u << 20)) result.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (true) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return {-2, {}};
      if (std::chrono::steady_clock::now() >= deadline) {
        // Left to end on its own; a thread collects it.
        std::thread reaper([pid] {
          int s = 0;
          while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
          }
        });
        name_std_thread(reaper, "pn-fw-reap");
        reaper.detach();
        return {-2, std::move(result.out)};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

struct Change {
  std::vector<std::vector<std::string>> steps;  // each run under pkexec, stopping at the first failure
  std::vector<std::string> undo;
};

Change change_for(Kind kind) {
  Change c;
  if (kind == Kind::Ufw) {
    // ufw skips a rule it already has: repeating never duplicates.
    c.steps = ufw_adds();
    for (auto d : ufw_deletes()) c.undo.push_back("sudo " + shown(d));
  } else if (kind == Kind::Firewalld) {
    c.steps = firewalld_adds();
    for (const auto& r : kPorts)
      for (auto range : kRemoteRanges)
        c.undo.push_back("sudo " + shown({"firewall-cmd", "--permanent", "--remove-rich-rule=" + firewalld_rule(r, range)}));
  }
  return c;
}

DesktopError with_hint(ErrorKind kind, std::string text, const Change& c) {
  std::vector<std::string> lines;
  for (const auto& s : c.steps) lines.push_back("sudo " + shown(s));
  return DesktopError::make(kind, std::move(text) + "\n" + manual_hint(kWhere, lines));
}

}  // namespace

std::shared_ptr<Runner> process_runner() { return std::make_shared<ProcessRunner>(); }

Desk::Desk(std::shared_ptr<Runner> runner, std::shared_ptr<Clock> clock)
    : runner_(std::move(runner)), clock_(std::move(clock)) {}

Probe Desk::probe() {
  const auto state = runner_->run({"firewall-cmd", "--state"}, kListLimitMs);
  if (state.exit == 0 && trimmed(state.out) == "running") {
    const auto rules = runner_->run({"firewall-cmd", "--list-rich-rules"}, kListLimitMs);
    if (rules.exit == 0) return firewalld_probe(rules.out);
    Probe p;
    p.kind = Kind::Firewalld;
    return p;
  }
  const auto ufw = runner_->run({"ufw", "status"}, kListLimitMs);
  if (ufw.exit == 0) return ufw_probe(ufw.out);
  Probe p;
  // Installed but unreadable without root: a firewall whose rules are unknown.
  p.kind = ufw.exit == -1 ? Kind::None : Kind::Ufw;
  return p;
}

Probe Desk::status() {
  auto cache = cache_.lock();
  const std::int64_t now = clock_->monotonic_ms();
  if (*cache && now - (*cache)->first < kCacheMs) return (*cache)->second;
  Probe p = probe();
  *cache = std::make_pair(now, p);
  return p;
}

std::expected<std::string, DesktopError> Desk::open_ports() {
  bool expected = false;
  if (!pending_.compare_exchange_strong(expected, true))
    return std::unexpected(DesktopError::make(ErrorKind::InvalidArgument, std::string(kWaiting)));
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{pending_};
  {
    auto last = last_request_.lock();
    const std::int64_t now = clock_->monotonic_ms();
    if (*last && now - **last < kCoolDownMs)
      return std::unexpected(DesktopError::make(ErrorKind::InvalidArgument, std::string(kCoolDown)));
    *last = now;
  }
  const Probe p = probe();
  const Change c = change_for(p.kind);
  if (c.steps.empty())
    return std::unexpected(DesktopError::make(ErrorKind::InvalidArgument, "No firewall on this device to change."));
  {
    // One elevated program for every step: each step's words after the tool
    // go NUL-separated to xargs, which runs the tool once per step.
    const std::size_t words = c.steps.front().size() - 1;
    std::string input;
    for (const auto& step : c.steps)
      for (std::size_t i = 1; i < step.size(); ++i) input.append(step[i]).push_back('\0');
    const std::vector<std::string> argv{"pkexec", "xargs", "-0", "-n", std::to_string(words), c.steps.front().front()};
    const auto r = runner_->run(argv, kChangeLimitMs, input);
    if (r.exit == -1) return std::unexpected(with_hint(ErrorKind::Io, "Could not start the firewall change (" + r.out + ").", c));
    if (r.exit == -2) return std::unexpected(with_hint(ErrorKind::Io, std::string(kTimedOut), c));
    // pkexec: 126 the dialog was dismissed, 127 not authorised or not found.
    if (r.exit == 126) return std::unexpected(with_hint(ErrorKind::InvalidArgument, std::string(kDismissed), c));
    if (r.exit == 127)
      return std::unexpected(with_hint(ErrorKind::InvalidArgument, "The firewall command could not be run (exit 127).", c));
    if (r.exit != 0) return std::unexpected(with_hint(ErrorKind::Io, std::string(kFailed), c));
  }
  return success_text(c.undo);
}

Desk& desk() {
  static Desk d(process_runner(), system_clock());
  return d;
}

}  // namespace pn::desktop::firewall
