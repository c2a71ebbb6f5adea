/*
 * Starts child processes with piped input and output, and uses them to run a private Xvfb and the
 * xclip tool against it. A display number is reserved through a lock file first, and that lock is
 * held until the server has ended. Child owns its process and pipe ends; XDisplay owns the server
 * and the lock. A display that could not be started leaves its name empty.
 */
#include "support/xdisplay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

extern char** environ;

namespace pn::desktop::test {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children, where a stray copy of the write end
  // would hold back end of file. The dup2 copies in the child do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  // Built before the fork, because in the child of a threaded process POSIX allows only
  // async-signal-safe calls, and allocating is not one. The pointers lead into argv and envs,
  // which must not change from here on.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  kill_and_wait();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void Child::write_stdin(const std::string& bytes) {
  std::size_t done = 0;
  while (in_ >= 0 && done < bytes.size()) {
    // A pipe may take only part of the bytes, so the rest is sent in further rounds.
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // Keeps the destructor from closing the number again, which may by then belong to another file.
  in_ = -1;
}

// Reads to end of file and then collects the exit status. A timeout, a signal or a non-zero exit
// gives nullopt, and what was read so far is dropped.
std::optional<std::string> Child::output(std::chrono::milliseconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill_and_wait();
      return std::nullopt;
    }
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string Child::read_line(std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    // One byte at a time, so nothing after the newline is taken from the pipe. At the deadline or
    // end of file the partial line is returned.
    if (::read(out_, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

int Child::kill_and_wait() {
  // Covers a child that never started or was already reaped. The check matters: kill with pid -1
  // would signal every process this user may signal, and with 0 the whole process group.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

namespace {

// Whether a socket file is left over from a display that ended without
// removing it: nothing listens on it any more.
bool socket_stale(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // When in doubt the socket counts as live, so its file is not removed.
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // errno is read before close can change it. Only a refused connection proves that nobody
  // listens; other errors do not.
  const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
                       errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace

// Takes the first free number from kFirstDisplay up to, but not including, kEndDisplay. The caller
// owns the returned descriptor, and closing it frees the number.
std::optional<ReservedDisplay> reserve_display(const std::vector<int>& skip) {
  for (int n = kFirstDisplay; n < kEndDisplay; ++n) {
    if (std::ranges::find(skip, n) != skip.end()) continue;
    const std::string num = std::to_string(n);
    if (::access(("/tmp/.X" + num + "-lock").c_str(), F_OK) == 0) continue;
    const int fd = ::open(("/tmp/.pn-xdisplay-" + num + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    // The lock goes with the open file, not its name, so a leftover lock file blocks nobody. It is
    // taken before the socket check so that two test processes cannot both clear and claim one
    // number.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    const std::string sock = "/tmp/.X11-unix/X" + num;
    if (::access(sock.c_str(), F_OK) == 0) {
      if (!socket_stale(sock)) {
        ::close(fd);
        continue;
      }
      ::unlink(sock.c_str());
    }
    return ReservedDisplay{n, fd};
  }
  return std::nullopt;
}

XDisplay::XDisplay() {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
  // These tests run in a network namespace of their own, where Xvfb counting
  // up from 0 (-displayfd alone) would take over another namespace's display
  // socket file and remove it on exit: the number is one of the reserved
  // range, and -displayfd only says when it is up. -noreset: a server that
  // resets when its last client leaves drops the connections being set up
  // meanwhile.
  std::vector<int> tried;
  for (int attempt = 0; attempt < 5 && name_.empty(); ++attempt) {
    const auto held = reserve_display(tried);
    if (!held) return;
    // A number that failed is skipped in later rounds; otherwise each attempt would pick it again.
    tried.push_back(held->number);
    lock_ = held->lock_fd;
    const std::string num = std::to_string(held->number);
    xvfb_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", ":" + num, "-displayfd", "1", "-noreset",
                                                             "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                                    std::vector<std::string>{});
    if (!xvfb_->started()) break;
    // Descriptor 1 is the pipe, so Xvfb reports its number there once it accepts clients. An early
    // exit gives an empty line and the next number is tried.
    if (xvfb_->read_line(std::chrono::seconds(30)) == num) {
      name_ = ":" + num;
      return;
    }
    // Ended at once (that number still listened on in this namespace).
    xvfb_.reset();
    ::close(lock_);
    lock_ = -1;
  }
}

XDisplay::~XDisplay() {
  // Xvfb ends on SIGTERM and removes its socket file; the number is free
  // again only after that.
  xvfb_.reset();
  if (lock_ >= 0) ::close(lock_);
}

std::unique_ptr<Child> XDisplay::xclip_in(const std::string& bytes, const std::string& target) {
  // An X selection is served by the client that owns it. -quiet keeps xclip in the foreground, so
  // the returned child is that owner and the content lasts only while the caller keeps it.
  std::vector<std::string> argv{"xclip", "-quiet", "-selection", "clipboard", "-i"};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  auto child = std::make_unique<Child>(argv, std::vector<std::string>{"DISPLAY=" + name_});
  child->write_stdin(bytes);
  child->close_stdin();
  return child;
}

std::optional<std::string> XDisplay::xclip_out(const std::string& target) {
  std::vector<std::string> argv{"xclip", "-o", "-selection", "clipboard"};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  Child child(argv, {"DISPLAY=" + name_});
  child.close_stdin();
  // nullopt also stands for an xclip that exits with an error, not just for one that takes over
  // five seconds.
  return child.output(std::chrono::seconds(5));
}

}  // namespace pn::desktop::test
