#pragma once
// The process-wide network-cost provider: what the platform says the
// current network costs. Without a provider the cost is unknown.

#include <cstdint>
#include <memory>

namespace pn::platform::net_cost {

enum class NetworkCost : std::uint8_t { Unknown, Unmetered, Metered };

class NetworkCostProvider {
 public:
  virtual ~NetworkCostProvider() = default;
  virtual NetworkCost cost() = 0;
};

void set_provider(std::shared_ptr<NetworkCostProvider> provider);
std::shared_ptr<NetworkCostProvider> provider();
NetworkCost current_cost();

}  // namespace pn::platform::net_cost
