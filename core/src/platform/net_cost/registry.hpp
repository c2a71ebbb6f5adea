#pragma once
// The process-wide network-cost provider: what the platform says the
// current network costs, one byte per reading (255: no reading). Without a
// provider the cost is unknown. Every reading is published to one watched
// value, which wakes its observers and waiters only when it changes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace pn::platform::net_cost {

enum class NetworkCost : std::uint8_t { Metered = 0, Unmetered = 1, Unknown = 2, Offline = 3 };

inline constexpr std::uint8_t kNoReading = 255;

// A provider's byte as a cost: 0 to 3 as named, anything else (255 above
// all) unknown.
NetworkCost cost_of_reading(std::uint8_t reading);

class NetworkCostProvider {
 public:
  virtual ~NetworkCostProvider() = default;
  virtual std::uint8_t reading() = 0;
};

void set_provider(std::shared_ptr<NetworkCostProvider> provider);
std::shared_ptr<NetworkCostProvider> provider();
// Reads the provider and publishes the reading to the watch.
NetworkCost current_cost();

// Completes once the cost is not offline: at once when it is not, else at
// the first change of the watch after which a reading is not offline.
boost::asio::awaitable<void> wait_online();

// The watch: its value and version (advanced by each change).
struct CostSeen {
  NetworkCost cost = NetworkCost::Unknown;
  std::uint64_t version = 0;
};
CostSeen watched_cost();
// Waits until the watch's version passes `version` or `limit` passes; what
// the watch holds then.
CostSeen wait_cost_change(std::uint64_t version, std::chrono::milliseconds limit);

// An observer is called with each new value, on the publishing thread and
// with no lock held, until the returned handle is dropped.
using CostObserver = std::function<void(NetworkCost)>;
std::shared_ptr<void> observe_cost(CostObserver observer);

}  // namespace pn::platform::net_cost
