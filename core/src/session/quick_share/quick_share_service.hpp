#pragma once
// The quick-share service of the core session: quick share on the pairing
// service (its windows, sessions and hooks), showing a window with its LAN
// beacon, beginning from a scanned link or from typed digits (the search for
// the device showing them), ending and superseding sessions, and the idle
// sweep of its sessions. What it asks of the network and the pairing side
// comes through its context.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/async_runtime/join_handle.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/quick_share_listener.hpp"
#include "services/pairing/live/receiver.hpp"
#include "session/quick_share/ble_rendezvous.hpp"
#include "session/quick_share/lan.hpp"
#include "session/quick_share/quick_share_verbs.hpp"
#include "services/quick_share/link.hpp"
#include "services/quick_share/quick_share.hpp"

namespace pn::quick_share {

inline constexpr std::int64_t kIdleSweepMs = 60'000;
inline constexpr std::int64_t kCodeSearchMs = 20'000;
inline constexpr std::int64_t kSearchStepMs = 250;
// A link is still begun this long past its `exp`.
inline constexpr std::int64_t kLinkGraceMs = 60'000;

// The link's `exp` with its grace, saturated.
inline std::uint64_t link_grace_end(std::uint64_t exp) {
  return exp > UINT64_MAX - kLinkGraceMs ? UINT64_MAX : exp + kLinkGraceMs;
}

// What the service asks of the program: the idle sweep, this device's LAN
// address and identity, the LAN's sockets, quick-code request and pairing
// dial, the end of what runs with ended peers and, for the Bluetooth lane,
// the rendezvous's context.
class QuickShareContext : public RendezvousContext {
 public:
  // Ends the quick-share sessions that have been idle too long.
  virtual void idle_sweep() = 0;
  // A reader of the LAN discovery datagrams on this port, with its own sender.
  virtual Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> open_discovery_socket(std::uint16_t port) = 0;
  // The one line the device at `addr` answers the code with. Blocks.
  virtual Result<std::string> ask_code(const boost::asio::ip::tcp::endpoint& addr, const std::string& code) = 0;
  // This device's advertised LAN address; none when it has no reachable one.
  virtual std::optional<boost::asio::ip::tcp::endpoint> lan_addr() = 0;
  // This device as its windows show it; none without a nearby identity.
  virtual std::optional<pairing::LocalIdentity> local_identity() = 0;
  // Runs the prepared sender against the link's LAN address, a task the close ends.
  virtual void dial(pairing::SendingSession session, boost::asio::ip::tcp::endpoint target) = 0;
  // What still runs with these peers ends: each send tells its peer, each
  // incoming session stops and says so.
  virtual void end_running(std::vector<std::string> peers) = 0;
};

class QuickShareService final : public QuickShareVerbs {
 public:
  // Installs quick share on `pairing` when given (the code search needs none).
  // Whose each BLE link is comes from `addresses`.
  QuickShareService(std::shared_ptr<QuickShareContext> context, std::shared_ptr<peers::Addresses> addresses,
                    std::shared_ptr<Clock> clock, const std::shared_ptr<PairingService>& pairing = nullptr);
  // Over quick share already installed on the pairing service.
  QuickShareService(std::shared_ptr<QuickShareContext> context, std::shared_ptr<peers::Addresses> addresses,
                    std::shared_ptr<Clock> clock, std::shared_ptr<QuickShare> share);
  ~QuickShareService() override;
  QuickShareService(const QuickShareService&) = delete;
  QuickShareService& operator=(const QuickShareService&) = delete;

  // Runs the idle sweep on `runtime` every minute until async_stop.
  void start(SafeRuntime& runtime);
  // Ends the sweep; it does not wait for it.
  void async_stop();
  // Waits until a stopped sweep has ended. A plain thread only.
  void wait_stopped();

  // Arms a window (or answers the armed one): its link, code and expiry.
  Result<QuickShareCode> show() override;
  // Begins from a scanned link: the peer's device id once the dial started.
  Result<std::string> begin_from_scan(const std::string& payload) override;
  // Takes the armed window down ("cancelled").
  void cancel() override;
  // Cancels the window and ends every quick-share session ("local-end").
  void end();
  // Ends the sessions a new window or begin supersedes (a running transfer spares one).
  void supersede() { context_->supersede(); }

  // Finds the device showing these digits (a LAN beacon carrying their
  // token, then the quick-code request, or the Bluetooth lane's answer) and
  // begins from the link it offers; tries each sighting in turn for up to 20 s. Blocks, so never on a
  // runtime worker (a panic there).
  Result<std::string> begin_from_code(const std::string& code) override;

  // The LAN beacon of the window with this code until it is no longer the
  // armed one (an earlier beacon stops). Without a socket the window is
  // announced by nothing on the LAN (logged).
  void show_beacon(const std::string& code, const std::array<std::uint8_t, 8>& token, std::int64_t expiry_ms);

  // Quick share on the pairing service: its windows, sessions and hooks.
  const std::shared_ptr<QuickShare>& share() const { return share_; }
  // Quick share over Bluetooth LE: the shown token, the targets, the pending code.
  const std::shared_ptr<BleRendezvous>& rendezvous() const { return rendezvous_; }

 private:
  // Prepares the quick-send sender from the link and starts its lane: the
  // link's first LAN address dialled, else the Bluetooth rendezvous armed
  // with the link's token; the peer's device id.
  Result<std::string> begin_from_link(QuickShareQr qr, bool typed);
  // Listens on the LAN for the beacon of the window with this token.
  Result<std::shared_ptr<quick_lan::CodeSeek>> listen_for_beacon(const std::array<std::uint8_t, 8>& token);

  const std::shared_ptr<QuickShareContext> context_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<QuickShare> share_;
  const std::shared_ptr<BleRendezvous> rendezvous_;
  Mutex<std::optional<JoinHandle<void>>> sweep_{"quick-share sweep lock"};
};

}  // namespace pn::quick_share
