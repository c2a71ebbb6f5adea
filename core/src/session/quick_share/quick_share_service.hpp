#pragma once
// The quick-share service of the core session: quick share on the pairing
// service (its windows, sessions and hooks), the idle sweep of its sessions
// and the search for the device showing typed digits. What the
// search asks of the network and the pairing side comes through its context.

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
#include "session/quick_share/ble_rendezvous.hpp"
#include "session/quick_share/lan.hpp"
#include "services/quick_share/link.hpp"
#include "services/quick_share/quick_share.hpp"

namespace pn::quick_share {

inline constexpr std::int64_t kIdleSweepMs = 60'000;
inline constexpr std::int64_t kCodeSearchMs = 20'000;
inline constexpr std::int64_t kSearchStepMs = 250;

// What the service asks of the program: the idle sweep, the LAN's sockets
// and quick-code request and, for the Bluetooth lane, the rendezvous's context.
class QuickShareContext : public RendezvousContext {
 public:
  // Ends the quick-share sessions that have been idle too long.
  virtual void idle_sweep() = 0;
  // A reader of the LAN discovery datagrams on this port, with its own sender.
  virtual Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> open_discovery_socket(std::uint16_t port) = 0;
  // The one line the device at `addr` answers the code with. Blocks.
  virtual Result<std::string> ask_code(const boost::asio::ip::tcp::endpoint& addr, const std::string& code) = 0;
  // Begins from a checked link: the peer's device id once the dial started.
  virtual Result<std::string> begin(QuickShareQr qr) = 0;
};

class QuickShareService {
 public:
  // Installs quick share on `pairing` when given (the code search needs none).
  QuickShareService(std::shared_ptr<QuickShareContext> context, std::shared_ptr<Clock> clock,
                    const std::shared_ptr<PairingService>& pairing = nullptr);
  ~QuickShareService();
  QuickShareService(const QuickShareService&) = delete;
  QuickShareService& operator=(const QuickShareService&) = delete;

  // Runs the idle sweep on `runtime` every minute until async_stop.
  void start(SafeRuntime& runtime);
  // Ends the sweep; it does not wait for it.
  void async_stop();
  // Waits until a stopped sweep has ended. A plain thread only.
  void wait_stopped();

  // Finds the device showing these digits (a LAN beacon carrying their
  // token, then the quick-code request, or the Bluetooth lane's answer) and
  // begins from the link it offers; tries each sighting in turn for up to 20 s. Blocks, so never on a
  // runtime worker (a panic there).
  Result<std::string> begin_from_code(const std::string& code);

  // The LAN beacon of the window with this code until it is no longer the
  // armed one (an earlier beacon stops). Without a socket the window is
  // announced by nothing on the LAN (logged).
  void show_beacon(const std::string& code, const std::array<std::uint8_t, 8>& token, std::int64_t expiry_ms);

  // Quick share on the pairing service: its windows, sessions and hooks.
  const std::shared_ptr<QuickShare>& share() const { return share_; }
  // Quick share over Bluetooth LE: the shown token, the targets, the pending code.
  const std::shared_ptr<BleRendezvous>& rendezvous() const { return rendezvous_; }

 private:
  // Listens on the LAN for the beacon of the window with this token.
  Result<std::shared_ptr<quick_lan::CodeSeek>> listen_for_beacon(const std::array<std::uint8_t, 8>& token);

  const std::shared_ptr<QuickShareContext> context_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<QuickShare> share_;
  const std::shared_ptr<BleRendezvous> rendezvous_;
  Mutex<std::optional<JoinHandle<void>>> sweep_{"quick-share sweep lock"};
};

}  // namespace pn::quick_share
