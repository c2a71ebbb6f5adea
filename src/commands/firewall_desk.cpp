/*
 * Finds out which firewall is active and opens the program's ports in it by running the system's
 * own tools. Desk::probe asks firewalld first, then ufw; status serves that answer from a short
 * cache, while open_ports probes afresh, builds the steps with change_for and runs them in one
 * elevated call. The programs go through a Runner, whose exit value carries two extra meanings
 * that the callers rely on: -1 for a program that could not be started and -2 for one whose end
 * was not seen in time. Desk's shared state is the cache, the pending flag and the time of the
 * last request.
 */
#include "commands/firewall_desk.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "commands/launch.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::desktop::firewall {

namespace {

constexpr std::string_view kWaiting = "A firewall change is already waiting for your password.";
constexpr std::string_view kCoolDown = "Wait a few seconds before asking for the firewall change again.";
constexpr std::string_view kDismissed = "The administrator prompt was dismissed — nothing changed.";
constexpr std::string_view kTimedOut = "The firewall change did not finish in time — nothing may have changed.";
constexpr std::string_view kFailed = "The firewall command failed";
constexpr std::string_view kWhere = "a terminal as root";
constexpr std::string_view kRefused = "Could not start the firewall change (the administrator check refused it).";
constexpr std::string_view kUfwConf = "/etc/ufw/ufw.conf";

class ProcessRunner final : public Runner {
 public:
  // Runs one program with its input and both outputs on pipes. A result of -1 carries the reason
  // in the out field, -2 means no exit status was obtained, and other values are the program's
  // exit code or 128 plus the signal that ended it.
  RunResult run(const std::vector<std::string>& argv, std::int64_t limit_ms, std::string_view input) override {
    int out[2], err[2], in[2];
    // O_CLOEXEC keeps this process's ends out of the child. A child holding in[1] itself would
    // never see the end of its own input.
    if (::pipe2(out, O_CLOEXEC) != 0) return {-1, std::strerror(errno), {}};
    if (::pipe2(err, O_CLOEXEC) != 0) {
      // Saved before the closes, which may change errno.
      const int e = errno;
      ::close(out[0]);
      ::close(out[1]);
      return {-1, std::strerror(e), {}};
    }
    if (::pipe2(in, O_CLOEXEC) != 0) {
      const int e = errno;
      for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
      return {-1, std::strerror(e), {}};
    }
    // The child's ends are closed here straight after, whether or not it started. While this
    // process held out[1] or err[1], reading those pipes would never reach end of file.
    const auto started = launch::spawn_child(argv, {in[0], out[1], err[1]}, false, false);
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    if (!started) {
      for (int fd : {out[0], err[0], in[1]}) ::close(fd);
      return {-1, std::strerror(started.error()), {}};
    }
    const pid_t pid = *started;
    // The input is small (a few kilobytes), well under a pipe's buffer.
    std::size_t written = 0;
    // The whole input is written before any output is read, which relies on it fitting into the
    // pipe. Closing in[1] afterwards is what tells the program that its input has ended.
    while (written < input.size()) {
      const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    RunResult result;
    // One deadline covers both reading the output and waiting for the exit. The steady clock keeps
    // it unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    char buf[4096];
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&result.out, &result.err};
    int open = 2;
    // Both outputs are read while the program runs, at most 1 MiB of each.
    while (open > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Each wait is cut to one second, so the cast to int always fits and the deadline is looked
      // at again: with 60000 ms left, poll waits at most 1000.
      if (::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        // A finished pipe has fd -1, which poll ignores. A hang-up or error counts as ready too,
        // because the read that follows is what finds the end and closes the pipe.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else if (into[i]->size() < (1u << 20)) {
          // Beyond the limit, output is still read but dropped, so the program does not stall on a
          // full pipe. The size is tested before appending, so the text can pass 1 MiB by up to
          // 4095 bytes.
          into[i]->append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    // A pipe is still open here only if the deadline passed or poll failed.
    for (auto& p : fds)
      if (p.fd >= 0) ::close(p.fd);
    int status = 0;
    // Closed outputs do not prove that the program has ended, so its exit is polled every 20 ms
    // until the same deadline.
    while (true) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return {-2, {}, {}};
      if (std::chrono::steady_clock::now() >= deadline) {
        // Left to end on its own; a thread collects it.
        std::thread reaper([pid] {
          int s = 0;
          while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
          }
        });
        name_std_thread(reaper, "pn-fw-reap");
        reaper.detach();
        return {-2, std::move(result.out), std::move(result.err)};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A program ended by signal 9 gives 137, as a shell would report it.
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }
};

// The places a program of the firewall may be installed, the system's own.
std::optional<std::string> installed(std::string_view program) {
  static constexpr std::string_view kDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  // Only these four names are looked up, and only in the fixed folders above. PATH is not
  // consulted, which matters because the paths found here are also run as root.
  if (program != "pkexec" && program != "xargs" && program != "ufw" && program != "firewall-cmd") return std::nullopt;
  for (auto dir : kDirs) {
    const std::string path = std::string(dir) + "/" + std::string(program);
    struct stat st {};
    // stat follows links, so a link to an executable regular file counts as installed.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

std::optional<std::string> file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  // A settings file is small; more than 64 KiB of it is not read.
  while (text.size() < 65'536 && in.read(buf, sizeof buf).gcount() > 0) text.append(buf, static_cast<std::size_t>(in.gcount()));
  return text;
}

// A line of xargs' own: it names itself (as it was called) before a colon.
bool xargs_said(std::string_view err, std::string_view xargs) {
  while (!err.empty()) {
    const auto nl = err.find('\n');
    // Without a newline nl is npos and substr takes all that is left, so an unfinished last line
    // is examined as well.
    const std::string_view line = err.substr(0, nl);
    if (line.starts_with("xargs: ") || (!xargs.empty() && line.starts_with(std::string(xargs) + ": "))) return true;
    if (nl == std::string_view::npos) break;
    err.remove_prefix(nl + 1);
  }
  return false;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

struct Change {
  std::vector<std::vector<std::string>> steps;  // each run under pkexec, stopping at the first failure
  std::vector<std::string> undo;
};

// Builds the commands and their undo lines for one firewall. The first word of each generated
// command is replaced by the tool's full path. Any other kind leaves the steps empty, which
// open_ports takes as nothing to change.
Change change_for(Kind kind, const std::string& tool) {
  Change c;
  if (kind == Kind::Ufw) {
    // ufw skips a rule it already has: repeating never duplicates.
    c.steps = ufw_adds();
    // One undo line per port, each deleting the rule of every range.
    const auto deletes = ufw_deletes();
    // Relies on ufw_deletes listing all ranges of the first port, then all of the next. Were there
    // three ranges, the second port (i = 1) would use entries 3 to 5.
    for (std::size_t i = 0; i < kPorts.size(); ++i) {
      std::string line;
      for (std::size_t j = 0; j < kRemoteRanges.size(); ++j) {
        auto d = deletes[i * kRemoteRanges.size() + j];
        d.front() = tool;
        line += (j ? "; sudo " : "sudo ") + shown(d);
      }
      c.undo.push_back(std::move(line));
    }
  } else if (kind == Kind::Firewalld) {
    c.steps = firewalld_adds();
    for (const auto& r : kPorts) {
      // The firewall-cmd call takes several removals at once, so one command per port covers every
      // range.
      std::vector<std::string> undo{tool, "--permanent"};
      for (auto range : kRemoteRanges) undo.push_back("--remove-rich-rule=" + firewalld_rule(r, range));
      c.undo.push_back("sudo " + shown(undo));
    }
  }
  for (auto& step : c.steps) step.front() = tool;
  return c;
}

// Adds the same steps as sudo lines below the message, so the user can still make the change by
// hand when the elevated run fails.
DesktopError with_hint(ErrorKind kind, std::string text, const Change& c) {
  std::vector<std::string> lines;
  for (const auto& s : c.steps) lines.push_back("sudo " + shown(s));
  return DesktopError::make(kind, std::move(text) + "\n" + manual_hint(kWhere, lines));
}

}  // namespace

std::shared_ptr<Runner> process_runner() { return std::make_shared<ProcessRunner>(); }

System system_files() { return System{installed, file_text}; }

// Reads the ENABLED setting line by line; the last recognised value wins, and nullopt means there
// was none. ENABLED="no" gives a quoted value of four characters, loses its matching quotes and
// yields false. Other values, "YES" included, are passed over.
std::optional<bool> ufw_enabled(std::string_view conf) {
  std::optional<bool> enabled;
  while (!conf.empty()) {
    const auto nl = conf.find('\n');
    std::string_view line = conf.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("ENABLED=")) {
      std::string_view v = line.substr(8);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      if (v == "yes") enabled = true;
      else if (v == "no") enabled = false;
    }
    if (nl == std::string_view::npos) break;
    conf.remove_prefix(nl + 1);
  }
  return enabled;
}

Desk::Desk(std::shared_ptr<Runner> runner, std::shared_ptr<Clock> clock, System system)
    : runner_(std::move(runner)), clock_(std::move(clock)), system_(std::move(system)) {}

Probe Desk::probe() {
  if (const auto cmd = system_.tool("firewall-cmd")) {
    const auto state = runner_->run({*cmd, "--state"}, kListLimitMs);
    // Being installed is not enough: a firewalld that is not running falls through to the ufw
    // check.
    if (state.exit == 0 && trimmed(state.out) == "running") {
      const auto rules = runner_->run({*cmd, "--list-rich-rules"}, kListLimitMs);
      if (rules.exit == 0) return firewalld_probe(rules.out);
      // Running, but its rules could not be listed: the kind is reported and the other fields keep
      // their defaults.
      Probe p;
      p.kind = Kind::Firewalld;
      return p;
    }
  }
  Probe p;
  const auto ufw = system_.tool("ufw");
  if (!ufw) return p;
  const auto status = runner_->run({*ufw, "status"}, kListLimitMs);
  if (status.exit == 0) return ufw_probe(status.out);
  // ufw could not even be started, so the result stays the default probe.
  if (status.exit == -1) return p;
  // Installed, and unreadable without root: its own settings file, which
  // anyone may read, still says whether it runs at all.
  if (const auto conf = system_.read_file(std::string(kUfwConf)))
    if (ufw_enabled(*conf) == false) return p;
  // Reached unless the file plainly says no. An empty optional does not equal false, so a missing
  // file or setting also counts as on.
  p.kind = Kind::Ufw;  // on, its rules unknown
  return p;
}

Probe Desk::status() {
  // Held through the probe, so callers arriving together wait and then share one answer instead of
  // each running the tools. The clock is read after the lock is won, so their wait counts towards
  // the cache's age.
  auto cache = cache_.lock();
  const std::int64_t now = clock_->monotonic_ms();
  if (*cache && now - (*cache)->first < kCacheMs) return (*cache)->second;
  Probe p = probe();
  *cache = std::make_pair(now, p);
  return p;
}

std::expected<std::string, DesktopError> Desk::open_ports() {
  bool expected = false;
  // Only one change may be under way; a second caller is refused at once, not queued.
  if (!pending_.compare_exchange_strong(expected, true))
    return std::unexpected(DesktopError::make(ErrorKind::InvalidArgument, std::string(kWaiting)));
  // Resets the flag on every return below. It is declared after the exchange has succeeded, so a
  // refused caller cannot clear the flag of the one still running.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{pending_};
  {
    // The pause is counted from the start of the last accepted request, and a refusal here does
    // not extend it. The block ends the lock before the slow work begins.
    auto last = last_request_.lock();
    const std::int64_t now = clock_->monotonic_ms();
    if (*last && now - **last < kCoolDownMs)
      return std::unexpected(DesktopError::make(ErrorKind::InvalidArgument, std::string(kCoolDown)));
    *last = now;
  }
  // Probes directly, since the answer in status's cache may be out of date by now.
  const Probe p = probe();
  // With no active firewall this may still find ufw installed, but change_for then gives no steps
  // and the request ends below.
  const auto tool = system_.tool(p.kind == Kind::Firewalld ? "firewall-cmd" : "ufw");
  const Change c = tool ? change_for(p.kind, *tool) : Change{};
  if (c.steps.empty())
    return std::unexpected(DesktopError::make(ErrorKind::InvalidArgument, "No firewall on this device to change."));
  const auto pkexec = system_.tool("pkexec");
  const auto xargs = system_.tool("xargs");
  if (!pkexec || !xargs)
    return std::unexpected(with_hint(ErrorKind::Io, "Could not start the firewall change (pkexec is not installed).", c));
  {
    // One elevated program for every step: each step's words after the tool
    // go NUL-separated to xargs, which runs the tool once per step.
    const std::size_t words = c.steps.front().size() - 1;
    // xargs divides the words by count alone, so every step must have as many words after the tool
    // as the first. Two steps of six words make twelve NUL-ended words and two runs; a step of
    // another length would shift all that follow.
    std::string input;
    for (const auto& step : c.steps)
      for (std::size_t i = 1; i < step.size(); ++i) input.append(step[i]).push_back('\0');
    // With -0 a word may hold spaces and quotes, as rich rules do, and reaches the tool unsplit.
    // The user is asked for one authorisation, not one per step.
    const std::vector<std::string> argv{*pkexec, *xargs, "-0", "-n", std::to_string(words), *tool};
    const auto r = runner_->run(argv, kChangeLimitMs, input);
    if (r.exit == -1) return std::unexpected(with_hint(ErrorKind::Io, "Could not start the firewall change (" + r.out + ").", c));
    if (r.exit == -2) return std::unexpected(with_hint(ErrorKind::Io, std::string(kTimedOut), c));
    // 126 and 127 are xargs' own when the tool cannot be run, and pkexec's
    // when the prompt was dismissed or refused: xargs names itself.
    if ((r.exit == 126 || r.exit == 127) && xargs_said(r.err, *xargs))
      return std::unexpected(with_hint(
          ErrorKind::InvalidArgument, "The firewall command could not be run (exit " + std::to_string(r.exit) + ").", c));
    // The xargs case was taken out above, so this exit and the next are read as pkexec's own
    // answer. Swapping the order would report a tool that cannot be run as a dismissed prompt.
    if (r.exit == 126) return std::unexpected(with_hint(ErrorKind::InvalidArgument, std::string(kDismissed), c));
    if (r.exit == 127) return std::unexpected(with_hint(ErrorKind::Io, std::string(kRefused), c));
    // xargs reports a failing run of the tool with a status of its own, so the number here is not
    // the tool's exit code and is left out of the message.
    if (r.exit != 0) return std::unexpected(with_hint(ErrorKind::Io, std::string(kFailed), c));
  }
  return success_text(c.undo);
}

Desk& desk() {
  // One instance, built on first use, so all commands share the same cache, pending flag and pause
  // between requests.
  static Desk d(process_runner(), system_clock());
  return d;
}

}  // namespace pn::desktop::firewall
