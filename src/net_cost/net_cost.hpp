#pragma once
// The platform's network-cost provider: a lock-guarded cell that starts at
// unknown and answers the core's questions. Its "pn-net-cost" thread takes
// the first reading into the cell, then reads again on every link and
// address change and publishes each reading.

#include <cstdint>
#include <functional>
#include <memory>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/net_cost/registry.hpp"

namespace pn::desktop::net_cost {

using pn::platform::net_cost::NetworkCost;

class NetCostProvider final : public pn::platform::net_cost::NetworkCostProvider {
 public:
  std::uint8_t reading() override { return *cell_.lock(); }
  void set_cost(NetworkCost c) { *cell_.lock() = static_cast<std::uint8_t>(c); }
  // A raw byte, as a platform would answer (255: no reading).
  void set_reading(std::uint8_t r) { *cell_.lock() = r; }

 private:
  Mutex<std::uint8_t> cell_{"net cost cell lock", static_cast<std::uint8_t>(NetworkCost::Unknown)};
};

// What this machine's network costs, as far as the platform can tell.
NetworkCost read_network_cost();

// Starts "pn-net-cost", which writes `reading()` into the provider's cell
// now and after every link or address change, for the life of the process;
// the thread's start error when it could not be started.
Status start_cost_thread(std::shared_ptr<NetCostProvider> provider, std::function<NetworkCost()> reading);

}  // namespace pn::desktop::net_cost
