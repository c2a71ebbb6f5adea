// pnctl net-cost-watch: the desktop's network-cost provider with its
// "pn-net-cost" thread, registered as new_core registers it; prints the
// watched cost as JSON lines, once at the start and at every change, until
// standard input ends.

#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "net_cost/net_cost.hpp"

namespace {

std::mutex g_out;

void print_cost(pn::platform::net_cost::NetworkCost c) {
  std::lock_guard g(g_out);
  std::cout << nlohmann::json{{"event", "cost"}, {"cost", static_cast<int>(c)}}.dump() << std::endl;
}

}  // namespace

PNCTL_COMMAND(cmd_net_cost_watch, "net-cost-watch",
              "the network-cost provider and its watch: each watched cost as a JSON line until stdin ends") {
  if (!args.empty()) return pnctl::usage_error("net-cost-watch takes no arguments");
  namespace nc = pn::platform::net_cost;
  auto observer = nc::observe_cost(print_cost);
  auto provider = std::make_shared<pn::desktop::net_cost::NetCostProvider>();
  nc::set_provider(provider);
  print_cost(nc::current_cost());
  if (auto started = pn::desktop::net_cost::start_cost_thread(provider, pn::desktop::net_cost::read_network_cost);
      !started) {
    std::fprintf(stderr, "pnctl: net-cost-watch: %s\n", started.error().message().c_str());
    return 1;
  }
  (void)pnctl::read_stdin();
  return 0;
}
