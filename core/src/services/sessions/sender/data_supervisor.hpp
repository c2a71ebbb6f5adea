#pragma once
// The sender's data supervisor: for one sender session, the set of data
// rungs (at most one per lane class, best class first) that can carry sealed
// blocks to the peer, the endpoint in use and its class, the rungs that
// recently failed to open, a pending upgrade request and the hold on the
// peer Wi-Fi group class 1 runs over. The LAN candidate watcher adds rungs
// and requests upgrades; the transfer loop supervises and takes upgrades.
//
// Locks: "rung set lock", "supervisor state lock", "bridge release lock",
// never nested and never held across a wait.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "ports/transports/data_endpoint.hpp"
#include "services/sessions/sender/committed.hpp"
#include "transports/webrtc/paths.hpp"

namespace pn::sessions {

class SenderSession;

// Lane classes, lower is better.
inline constexpr std::uint8_t kLaneLanDirect = 0;
inline constexpr std::uint8_t kLanePeerWifi = 1;
inline constexpr std::uint8_t kLaneServerP2p = 2;

class DataRung {
 public:
  virtual ~DataRung() = default;
  virtual std::uint8_t lane_class() const = 0;
  virtual boost::asio::awaitable<DataResult<std::shared_ptr<DataEndpoint>>> open() = 0;
  // Opening needs no change of the device's radio or network state.
  virtual bool opens_without_device_change() const = 0;
};

// Makes the "lan-direct" rung of a peer's data address, pinned to its
// certificate fingerprint.
class RungFactory {
 public:
  virtual ~RungFactory() = default;
  virtual std::shared_ptr<DataRung> lan_rung(std::string peer_tls_fp, std::string base_url) = 0;
  // The same over a peer Wi-Fi group's address: its class is "peer-wifi".
  virtual std::shared_ptr<DataRung> peer_wifi_rung(std::string peer_tls_fp, std::string base_url) {
    return lan_rung(std::move(peer_tls_fp), std::move(base_url));
  }
  // The "server-p2p" rung over the session's sealed control link; none
  // where no WebRTC transport runs.
  virtual std::shared_ptr<DataRung> webrtc_rung(ControlTransportHandle, std::array<std::uint8_t, 16>) { return nullptr; }
};

// The LAN data plane's rungs: each open makes a pinned client and checks that
// the peer's server answers over it before the rung counts as open.
class LanRungFactory final : public RungFactory {
 public:
  LanRungFactory(boost::asio::any_io_executor executor, std::shared_ptr<Clock> clock,
                 std::shared_ptr<transports::webrtc::WebRtcPaths> webrtc = nullptr)
      : executor_(std::move(executor)), clock_(std::move(clock)), webrtc_(std::move(webrtc)) {}
  std::shared_ptr<DataRung> lan_rung(std::string peer_tls_fp, std::string base_url) override;
  std::shared_ptr<DataRung> peer_wifi_rung(std::string peer_tls_fp, std::string base_url) override;
  std::shared_ptr<DataRung> webrtc_rung(ControlTransportHandle control, std::array<std::uint8_t, 16> session_id) override;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<transports::webrtc::WebRtcPaths> webrtc_;
};

// The LAN client's refusal of a server whose certificate is not the pinned one.
bool is_pin_mismatch(const DataEndpointError& e);

// "https://{ip}:{port}", an IPv6 address in brackets.
std::string data_base_url(const PeerAddr& addr);

// The hold on a peer Wi-Fi group; releasing it tears the group down.
class BridgeHold {
 public:
  virtual ~BridgeHold() = default;
  virtual void release() = 0;
};

struct SupervisedLink {
  std::shared_ptr<DataEndpoint> endpoint;
  CommittedOffsets committed;
  std::uint8_t lane = kLaneLanDirect;
};

// How long one request on the "server-p2p" endpoint may wait for its answer.
inline constexpr std::chrono::milliseconds kWebRtcRequestLimit{60'000};
inline constexpr std::string_view kNoLiveRung = "no live data rung to open";
inline constexpr std::int64_t kRungBackoffWindowMs = 30'000;
inline constexpr std::size_t kRungBackoffThreshold = 2;

class DataSupervisor {
 public:
  DataSupervisor() = default;
  explicit DataSupervisor(std::vector<std::shared_ptr<DataRung>> rungs);

  // The session's own supervisor when it has one, else one rung: the LAN
  // rung of the peer's data address.
  static std::shared_ptr<DataSupervisor> attach(std::shared_ptr<DataSupervisor> existing, RungFactory& rungs,
                                                const std::string& peer_tls_fp, const PeerAddr& peer_addr);
  // What the LAN watcher calls with a confirmed data address of the peer:
  // the rung of that class is replaced by one for the address.
  static std::function<void(const PeerAddr&)> add_endpoint_rung(std::weak_ptr<DataSupervisor> supervisor,
                                                                std::shared_ptr<RungFactory> rungs,
                                                                std::string peer_tls_fp);
  void add_rung(std::shared_ptr<DataRung> rung);

  // The upgrade request: a better class the loop should try at its next
  // check (the LAN watcher asks for class 0).
  void set_upgrade_hint(std::size_t lane_class);
  std::optional<std::size_t> take_upgrade_hint();

  std::optional<std::uint8_t> current_class();
  void set_class(std::uint8_t lane_class);
  std::size_t heal_allowance();
  std::vector<std::uint8_t> rung_classes();
  std::shared_ptr<DataRung> rung_of_class(std::uint8_t lane_class);

  void record_failure(std::uint8_t lane_class, std::int64_t now_ms);
  bool in_backoff(std::uint8_t lane_class, std::int64_t now_ms);

  // Swaps the live endpoint for `endpoint` and closes the previous one.
  boost::asio::awaitable<std::shared_ptr<DataEndpoint>> install_link(std::shared_ptr<DataEndpoint> endpoint);
  std::shared_ptr<DataEndpoint> take_live_endpoint();
  // The endpoint a file starts on becomes the live one when none is, so the
  // first replacement closes it.
  void adopt_live(std::shared_ptr<DataEndpoint> endpoint);

  void set_bridge(std::uint8_t lane_class, std::shared_ptr<BridgeHold> hold);
  std::shared_ptr<BridgeHold> take_bridge();

  // Asks the committed offset, then opens the first rung that opens (best
  // class first); Transport "no live data rung to open" when none does.
  boost::asio::awaitable<Result<SupervisedLink>> supervise(std::shared_ptr<SenderSession> session, std::string file_id);
  // Opens the rung of `lane_class` after asking the committed offset.
  boost::asio::awaitable<Result<SupervisedLink>> open_upgrade(std::shared_ptr<SenderSession> session,
                                                              std::string file_id, std::uint8_t lane_class);
  // Takes the pending upgrade request and opens it when it names a better
  // class than `current` that is not held back; nothing otherwise. A failed
  // upgrade is remembered and not reported.
  boost::asio::awaitable<std::optional<SupervisedLink>> upgrade_check(std::shared_ptr<SenderSession> session,
                                                                      std::string file_id, std::uint8_t current);

 private:
  struct State {
    std::shared_ptr<DataEndpoint> live;
    std::map<std::uint8_t, std::vector<std::int64_t>> failures;
    std::optional<std::uint8_t> current_class;
    std::optional<std::size_t> upgrade_hint;
  };
  struct Bridge {
    std::optional<std::uint8_t> lane_class;
    std::shared_ptr<BridgeHold> hold;
  };
  Mutex<std::vector<std::shared_ptr<DataRung>>> rungs_{"rung set lock"};
  Mutex<State> state_{"supervisor state lock"};
  Mutex<Bridge> bridge_{"bridge release lock"};
};

}  // namespace pn::sessions
