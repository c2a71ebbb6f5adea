// The foreground kick probes the running receiver's listeners: a listener
// whose socket the system took away is bound again, one that answers is
// left alone.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/core_session/core_session.hpp"
#include "session/receive_drivers/receive_parts.hpp"
#include "services/sessions/receiver/lifecycle.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/session_fixture.hpp"
#include "session/receive_drivers/receive_drivers.hpp"

namespace pn {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// This process's listening socket on the loopback port, or -1.
int listening_fd(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) == port) return fd;
  }
  return -1;
}

// Which socket listens there now: a re-bound listener is a new one.
ino_t socket_inode(std::uint16_t port) {
  const int fd = listening_fd(port);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
  return st.st_ino;
}

// Puts a socket that listens nowhere in the listener's place, behind its
// loop's back: the port refuses connections and the loop's wait for one
// never ends, as when the system reclaimed the socket.
void take_away(std::uint16_t port) {
  const int fd = listening_fd(port);
  ASSERT_GE(fd, 0) << "nothing listens on " << port;
  const int dead = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(dead, 0);
  ASSERT_EQ(::dup2(dead, fd), fd);
  ::close(dead);
}

// take_away for good: a loop that comes round to its next accept after the
// swap (it had only just started) finds the socket dead and binds again on
// its own, before any probe; the new listener is then taken away as well.
void take_away_for_good(std::uint16_t port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    take_away(port);
    std::this_thread::sleep_for(250ms);
    if (listening_fd(port) < 0) return;
  }
  FAIL() << "the listener on " << port << " kept binding again on its own";
}

bool answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

TEST(ForegroundKickProbe, ASilentListenerIsBoundAgainAndOneThatAnswersIsLeftAlone) {
  struct Case {
    const char* name;
    bool control_silent;
  };
  for (const Case c : {Case{"data", false}, Case{"control", true}}) {
    SCOPED_TRACE(c.name);
    test::SessionFixture f;
    auto s = f.open();
    receive_drivers::NearbyReceiverOptions options;
    options.ports.bind_ip = boost::asio::ip::address_v4::loopback();
    options.ports.data = 0;
    options.ports.control = 0;
    auto running = s->receive_drivers().start_receiver(options);
    ASSERT_TRUE(running) << running.error().display();
    const std::uint16_t data = running->bound_addr.port();
    const std::uint16_t control = running->control_addr.port();
    const std::uint16_t silent = c.control_silent ? control : data;
    const std::uint16_t answering = c.control_silent ? data : control;
    const ino_t kept = socket_inode(answering);
    ASSERT_NE(kept, 0u);

    take_away_for_good(silent);
    ASSERT_FALSE(answers(silent));
    test::LogCapture logs;
    s->on_app_foreground(false);
    s->on_app_foreground(true);
    EXPECT_TRUE(pn::test::eventually([&] { return answers(silent); }));
    // The sweep is over once it let go of the receiver.
    auto live = s->nearby.receivers.live_receivers();
    ASSERT_EQ(live.size(), 1u);
    std::weak_ptr<sessions::LiveReceiver> held = live.front();
    live.clear();
    EXPECT_TRUE(pn::test::eventually([&] { return held.use_count() == 1; }));

    EXPECT_EQ(socket_inode(answering), kept);
    const std::string which = c.control_silent ? "control" : "data";
    const std::string other = c.control_silent ? "data" : "control";
    const auto line = [](const std::string& kind, std::uint16_t port) {
      return "foreground probe: " + kind + " listener 127.0.0.1:" + std::to_string(port) +
             " does not answer at its peer-facing address — forcing a re-bind";
    };
    const auto warned = logs.with_message(line(which, silent));
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_TRUE(logs.with_message(line(other, answering)).empty());
    s->receive_drivers().stop_receiver();
  }
}

}  // namespace
}  // namespace pn
