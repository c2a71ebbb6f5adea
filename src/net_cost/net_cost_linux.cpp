#include <ifaddrs.h>
#include <net/if.h>

#include "net_cost/net_cost.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::desktop::net_cost {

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

Status start_cost_thread(std::shared_ptr<NetCostProvider> provider, std::function<NetworkCost()> reading) {
  auto t = spawn_os_thread("pn-net-cost", [provider = std::move(provider), reading = std::move(reading)] {
    provider->set_cost(reading());
  });
  if (!t) return std::unexpected(t.error());
  t->detach();
  return {};
}

}  // namespace pn::desktop::net_cost
