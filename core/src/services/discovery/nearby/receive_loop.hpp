#pragma once
// Nearby discovery's receive side: the loop that reads announces on the
// discovery port, keeps the peers it heard, and tells its listener when one
// appears, falls silent for the stale window (also once the loop is stopped:
// it then reads nothing and ends when the last peer aged out), or the socket
// fails for good; and the service that owns one such loop on a runtime of
// its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/nearby_discovery_listener.hpp"
#include "services/discovery/engine/service/fault.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::nearby {

inline constexpr std::string_view kNearbyTarget = "pn::svc::nearby";
inline constexpr std::chrono::milliseconds kStaleWindow{20'000};
inline constexpr std::chrono::milliseconds kRecvTimeout{100};
inline constexpr std::chrono::milliseconds kSweepEvery{200};
inline constexpr std::size_t kSeenCap = 100;
// Addresses one id is reported from, the first included.
inline constexpr std::size_t kSourcesPerId = 4;

// A peer the loop has heard: when it last announced, what it said the first
// time (what a later report gives again), and the addresses its id came
// from, each with when it last did. An address silent for the stale window
// leaves the list (reported as silent there); the id goes once all have.
struct SeenSource {
  std::string addr;
  std::int64_t last_ms = 0;
};
struct SeenPeer {
  std::int64_t last_ms = 0;
  NearbyDevice device;
  std::vector<SeenSource> sources;
};

// What a running loop shares with its service besides the stop flag.
struct RecvLoopShared {
  // This device's own id: an announce naming it is another host's.
  std::string own_device_id;
  // Set to have the loop report every peer it holds as appearing again.
  std::atomic<bool> report_seen{false};
  // The peers heard: the loop's alone while it runs, handed to the next
  // loop once it has ended.
  std::unordered_map<std::string, SeenPeer> seen;
};

boost::asio::awaitable<void> recv_loop(std::shared_ptr<lan_discovery::DiscoveryTransport> socket,
                                       std::string own_fingerprint, std::chrono::milliseconds stale_window,
                                       discovery::StopFlag stop, std::shared_ptr<NearbyDiscoveryListener> listener,
                                       std::shared_ptr<Clock> clock, std::shared_ptr<RecvLoopShared> shared = nullptr);

class NearbyDiscoveryService {
 public:
  using SocketOpener = std::function<Result<std::shared_ptr<lan_discovery::DiscoveryTransport>>()>;
  NearbyDiscoveryService(std::string own_fingerprint, SocketOpener opener, std::shared_ptr<Clock> clock,
                         std::chrono::milliseconds stale_window = kStaleWindow, std::string own_device_id = {});
  ~NearbyDiscoveryService();
  NearbyDiscoveryService(const NearbyDiscoveryService&) = delete;
  NearbyDiscoveryService& operator=(const NearbyDiscoveryService&) = delete;

  void set_listener(std::shared_ptr<NearbyDiscoveryListener> listener);
  // Opens the socket, builds the runtime and spawns the loop; nothing when
  // already started.
  Status start();
  // Ends the loop and its runtime; the service can be started again.
  void stop();
  bool is_started() const { return started_.load(); }
  // The running loop reports every peer its seen table holds as appearing
  // again: what it heard while its reports were held back reaches the user.
  void report_seen();

 private:
  static void end_loop(std::optional<JoinHandle<void>> task);

  std::string own_fingerprint_;
  std::string own_device_id_;
  std::chrono::milliseconds stale_window_;
  SocketOpener opener_;
  std::shared_ptr<Clock> clock_;
  Mutex<std::shared_ptr<NearbyDiscoveryListener>> listener_{"nearby listener lock"};
  Mutex<discovery::StopFlag> stop_{"shutdown lock"};
  Mutex<std::optional<JoinHandle<void>>> task_{"task lock"};
  Mutex<std::shared_ptr<SafeRuntime>> rt_{"rt lock"};
  Mutex<std::shared_ptr<RecvLoopShared>> shared_{"nearby loop share lock"};
  std::atomic<bool> started_{false};
};

}  // namespace pn::nearby
