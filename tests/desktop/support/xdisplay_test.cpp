// The desktop tests' own displays: they run in a network namespace of their
// own, so a display there must take a reserved number and hold it, or it
// would replace (and on exit remove) the socket file of another namespace's
// display.
#include "support/xdisplay.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pn::desktop::test {
namespace {

bool held_elsewhere(int n) {
  const std::string path = "/tmp/.pn-xdisplay-" + std::to_string(n) + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(TestDisplay, TakesAReservedNumberHoldsItAndLeavesNoSocketFileBehind) {
  std::string sock;
  int n = -1;
  {
    XDisplay d;
    if (!d.ok()) GTEST_SKIP() << "no Xvfb on this machine";
    n = std::stoi(d.name().substr(1));
    EXPECT_GE(n, kFirstDisplay);
    EXPECT_LT(n, kEndDisplay);
    EXPECT_TRUE(held_elsewhere(n)) << "display " << d.name() << " is not held by its lock";
    sock = "/tmp/.X11-unix/X" + std::to_string(n);
    EXPECT_TRUE(exists(sock));
    // A second reservation while it runs never gets the same number.
    const auto other = reserve_display();
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->number, n);
    ::close(other->lock_fd);
  }
  // Ended, the display took its socket file with it; a file there now is a
  // new display's, whose test holds the number.
  EXPECT_TRUE(!exists(sock) || held_elsewhere(n)) << sock << " was left behind";
}

TEST(TestDisplay, AStaleSocketFileOnAFreeNumberIsReclaimed) {
  if (!exists("/tmp/.X11-unix")) GTEST_SKIP() << "no X socket folder on this machine";
  // Hold a free number, leave a socket file on it that nothing listens on
  // (what a killed Xvfb leaves), and hand it back.
  const auto held = reserve_display();
  ASSERT_TRUE(held.has_value());
  const std::string sock = "/tmp/.X11-unix/X" + std::to_string(held->number);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(s);
  ASSERT_TRUE(exists(sock));
  ::close(held->lock_fd);

  // The next reservation takes that number again (unless another test got
  // it first, which removed the stale file the same way).
  const auto again = reserve_display();
  ASSERT_TRUE(again.has_value());
  if (again->number == held->number) {
    EXPECT_FALSE(exists(sock));
  } else {
    EXPECT_TRUE(held_elsewhere(held->number) || !exists(sock)) << "a free number with a stale socket file was skipped";
  }
  ::close(again->lock_fd);
}

}  // namespace
}  // namespace pn::desktop::test
