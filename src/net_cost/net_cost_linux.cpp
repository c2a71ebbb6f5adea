#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net_cost/net_cost.hpp"
#include "obs/log/log.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::desktop::net_cost {

namespace {

constexpr const char* kTarget = "pellun_desktop_lib::net_cost::sys";

// A route socket that hears every link and address change; -1 when the
// kernel would not give one.
int open_change_socket() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Linux keeps no cost of a connection: an interface that is up and running
// reads as unmetered, none as unknown.
NetworkCost read_network_cost() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return NetworkCost::Unknown;
  bool connected = false;
  for (ifaddrs* a = list; a != nullptr && !connected; a = a->ifa_next) {
    const unsigned flags = a->ifa_flags;
    connected = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
  }
  freeifaddrs(list);
  return connected ? NetworkCost::Unmetered : NetworkCost::Unknown;
}

// The thread takes the first reading, then reads again on every link or
// address change the kernel reports, and publishes what it read.
Status start_cost_thread(std::shared_ptr<NetCostProvider> provider, std::function<NetworkCost()> reading) {
  auto t = spawn_os_thread("pn-net-cost", [provider = std::move(provider), reading = std::move(reading)] {
    const int fd = open_change_socket();
    provider->set_cost(reading());
    (void)pn::platform::net_cost::current_cost();
    if (fd < 0) {
      log::debug(kTarget, "net-cost: link changes did not subscribe ({}); the cost is frozen at its first reading",
                 std::strerror(errno));
      return;
    }
    // The messages themselves are not read: any of them means "read again".
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;  // ENOBUFS: changes were lost, read anyway
      if (n <= 0) break;
      provider->set_cost(reading());
      (void)pn::platform::net_cost::current_cost();
    }
    ::close(fd);
  });
  if (!t) return std::unexpected(t.error());
  t->detach_for_process();
  return {};
}

}  // namespace pn::desktop::net_cost
