#pragma once
// Offer beacons: the offering device announces its QR text on the LAN
// every 2 s; a joiner running discovery records the offers it hears (at
// most 64) and finds one by its typed code.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/async_runtime/join_handle.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/enroll_offer_seen_listener.hpp"
#include "services/enroll/qr.hpp"
#include "services/enroll/seen_offers.hpp"

namespace pn::lan_discovery {
class DiscoverySocket;
}

namespace pn::enroll {

inline constexpr std::uint16_t kEnrollPort = 53319;
inline constexpr std::chrono::milliseconds kAnnounceEvery{2000};
inline constexpr std::chrono::milliseconds kListenSlice{200};

// An announcer or a listener on the runtime; dropped, it stops.
class EnrollBeaconTask {
 public:
  static std::shared_ptr<EnrollBeaconTask> announce(SafeRuntime& runtime, std::shared_ptr<Clock> clock,
                                                    std::shared_ptr<lan_discovery::DiscoverySocket> socket,
                                                    std::vector<std::vector<std::uint8_t>> payloads);
  static std::shared_ptr<EnrollBeaconTask> listen(SafeRuntime& runtime, std::shared_ptr<Clock> clock,
                                                  std::shared_ptr<lan_discovery::DiscoverySocket> socket,
                                                  std::shared_ptr<SeenOfferTable> table, std::shared_ptr<SinkSlot> sink);
  ~EnrollBeaconTask() { stop(); }
  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  Mutex<std::optional<JoinHandle<void>>> task_{"beacon task lock"};
};

}  // namespace pn::enroll
