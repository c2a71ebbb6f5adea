#pragma once
// An Xvfb display of a test's own and xclip as the independent clipboard
// peer on it. Tests that find no Xvfb skip.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pn::desktop::test {

// A child process with its stdin, stdout and stderr as pipes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills it when still running

  bool started() const { return pid_ > 0; }
  void write_stdin(const std::string& bytes);
  void close_stdin();
  // Everything it writes to stdout until it exits, or nothing past `limit`
  // (then it is killed).
  std::optional<std::string> output(std::chrono::milliseconds limit);
  std::string read_line(std::chrono::milliseconds limit);  // "" at a timeout or the end
  int kill_and_wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// Display numbers every test display takes, each held by the flock of
// /tmp/.pn-xdisplay-N.lock (the black-box tests' displays take the same
// locks). Xvfbs counting up from 0 never reach them.
inline constexpr int kFirstDisplay = 600;
inline constexpr int kEndDisplay = 1000;

struct ReservedDisplay {
  int number;
  int lock_fd;  // holds the number while open
};
// A number no other test holds (none of `skip`); a socket file a killed display
// left behind is removed once its number is held. Nothing when all are taken.
std::optional<ReservedDisplay> reserve_display(const std::vector<int>& skip = {});

class XDisplay {
 public:
  XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  ~XDisplay();
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"

  // `printf BYTES | xclip -selection clipboard [-t TARGET]`, in the
  // foreground until another owner takes the clipboard.
  std::unique_ptr<Child> xclip_in(const std::string& bytes, const std::string& target = {});
  // `xclip -o -selection clipboard [-t TARGET]`: its output, or nothing
  // when it failed or took longer than 5 s.
  std::optional<std::string> xclip_out(const std::string& target = {});

 private:
  std::unique_ptr<Child> xvfb_;
  int lock_ = -1;
  std::string name_;
};

}  // namespace pn::desktop::test
