// pn-ble-sim: the simulated Bluetooth LE medium for tests, on a Unix socket.
//   pn-ble-sim serve SOCKET        serve until SIGTERM or SIGINT
//   pn-ble-sim ctl SOCKET WORDS..  one control command; prints the reply

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "ble_medium/broker.hpp"
#include "ble_medium/socket_stack.hpp"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

int usage() {
  std::fputs("usage: pn-ble-sim serve SOCKET | pn-ble-sim ctl SOCKET COMMAND [ARGS...]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pn::desktop::ble_medium;
  if (argc < 3) return usage();
  const std::string verb = argv[1];
  const std::string socket = argv[2];
  if (verb == "serve" && argc == 3) {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    if (auto r = run_broker(socket, g_stop); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (verb == "ctl" && argc >= 4) {
    std::vector<std::string> words(argv + 3, argv + argc);
    auto r = send_ctl(socket, words, std::chrono::seconds(5));
    if (!r) {
      std::fprintf(stderr, "pn-ble-sim ctl: %s\n", r.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", r->c_str());
    return 0;
  }
  return usage();
}
