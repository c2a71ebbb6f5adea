#pragma once
// One lane multiplexer session: local TCP streams (lanes) joined to one
// platform link. Serving: the peer opens lanes and each becomes a fresh
// connection to a local endpoint. Dialing: lanes come from the bridge's
// loopback listeners and are announced to the peer. Every lane is pumped
// both ways; the session's tasks all go through track_task so that a
// tear-down stops every one of them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/bounded_queue.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "transports/platform_stream/platform_link.hpp"

namespace pn::awdl_mux {

inline constexpr std::string_view kLog = "pn::wire::awdl";
inline constexpr std::size_t kMaxLanes = 8;
inline constexpr std::size_t kLaneQueueDepth = 32;

struct Serving {
  boost::asio::ip::tcp::endpoint control;
  boost::asio::ip::tcp::endpoint data;
};
struct Dialing {};
using BridgeRole = std::variant<Serving, Dialing>;

using LaneQueue = async_runtime::BoundedQueue<transports::LinkFrame>;

class AwdlMuxShared : public std::enable_shared_from_this<AwdlMuxShared> {
 public:
  AwdlMuxShared(std::weak_ptr<SafeRuntime> rt, std::shared_ptr<transports::PlatformLink> link, BridgeRole role);

  const BridgeRole& role() const { return role_; }
  transports::PlatformLink& link() { return *link_; }
  Clock& clock();

  std::size_t lane_count();
  // Turns a connected local socket into a running lane under `lane`.
  void start_lane(std::uint16_t lane, boost::asio::ip::tcp::socket socket);
  // Spawns on the session's runtime and tracks the task; nothing once closed.
  void spawn(boost::asio::awaitable<void> task);
  void track_task(JoinHandle<void> task);
  // The next lane id for a dialed lane, skipping ids of lanes still open
  // (the 16-bit counter wraps, and a reused id would replace a live lane).
  std::optional<std::uint16_t> take_lane_id();
  // Records a loopback address whose dial token tear-down must forget.
  // Removes the lane's entry; its writer drains what is queued and shuts its direction.
  void remove_lane(std::uint16_t lane);
  std::shared_ptr<LaneQueue> lane_queue(std::uint16_t lane);
  void arm_address(const boost::asio::ip::tcp::endpoint& addr);
  void tear_down();
  bool closed() const { return closed_.load(); }

  // The counter behind take_lane_id (the first lane is 1).
  std::atomic<std::uint16_t> next_lane_id{1};

 private:
  std::weak_ptr<SafeRuntime> rt_;
  BridgeRole role_;
  std::shared_ptr<transports::PlatformLink> link_;
  Mutex<std::unordered_map<std::uint16_t, std::shared_ptr<LaneQueue>>> lanes_{"awdl mux lanes"};
  Mutex<std::vector<JoinHandle<void>>> tasks_{"awdl mux tasks"};
  Mutex<std::vector<boost::asio::ip::tcp::endpoint>> armed_{"awdl mux armed"};
  std::atomic<bool> closed_{false};
};

// Builds the session and starts its loop on `rt`.
std::shared_ptr<AwdlMuxShared> spawn_session(const std::shared_ptr<SafeRuntime>& rt,
                                             std::shared_ptr<transports::PlatformLink> link, BridgeRole role);

}  // namespace pn::awdl_mux
