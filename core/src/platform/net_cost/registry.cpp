#include "platform/net_cost/registry.hpp"

#include "domain/named_mutex.hpp"

namespace pn::platform::net_cost {

namespace {
Mutex<std::shared_ptr<NetworkCostProvider>>& slot() {
  static auto* s = new Mutex<std::shared_ptr<NetworkCostProvider>>("network cost registry lock");
  return *s;
}
}  // namespace

void set_provider(std::shared_ptr<NetworkCostProvider> p) { *slot().lock() = std::move(p); }
std::shared_ptr<NetworkCostProvider> provider() { return *slot().lock(); }
NetworkCost current_cost() {
  auto p = provider();
  return p ? p->cost() : NetworkCost::Unknown;
}

}  // namespace pn::platform::net_cost
