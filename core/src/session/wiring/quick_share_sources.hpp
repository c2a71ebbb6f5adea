#pragma once
// The quick-share service's context over the parts it asks: the pairing
// service its sessions live on, this device's identity and advertised LAN
// address, the peer-transfer table that spares a running transfer, device
// discovery's sockets, the BLE control wire, the send sessions and the
// running receivers a local end stops, and the session's tracked tasks.
// Each part that outlives a call is held weakly, so a call once the session
// is gone does nothing; and the service built over it.

#include <memory>

#include "session/quick_share/quick_share_service.hpp"

namespace pn {
class SafeRuntime;
}
namespace pn::sm {
class PeerTransferTable;
}
namespace pn::pairing {
class LocalIdentitySource;
}
namespace pn::nearby_lan {
class NearbyLanService;
}
namespace pn::discovery {
class DiscoverySockets;
}
namespace pn::sessions {
class ReceiverList;
class SendSessionRegistry;
}  // namespace pn::sessions
namespace pn::session {
class TrackedTasks;
}

namespace pn::quick_share {

struct QuickShareSourcesParts {
  std::shared_ptr<PairingService> pairing;
  // Quick share as installed on `pairing`.
  std::shared_ptr<QuickShare> share;
  std::shared_ptr<pairing::LocalIdentitySource> identity;
  // Whose each BLE link is.
  std::shared_ptr<peers::Addresses> addresses;
  std::weak_ptr<nearby_lan::NearbyLanService> nearby;
  std::shared_ptr<sm::PeerTransferTable> transfers;
  std::weak_ptr<discovery::DiscoverySockets> sockets;
  std::weak_ptr<wires::ble::BleControlService> ble;
  std::weak_ptr<sessions::SendSessionRegistry> sends;
  // The session's, which outlives this service.
  sessions::ReceiverList* receivers = nullptr;
  std::shared_ptr<Clock> clock;
  std::weak_ptr<session::TrackedTasks> tasks;
  std::weak_ptr<SafeRuntime> runtime;
};

class QuickShareSources final : public QuickShareContext {
 public:
  explicit QuickShareSources(QuickShareSourcesParts parts) : p_(std::move(parts)) {}

  void idle_sweep() override;
  Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> open_discovery_socket(std::uint16_t port) override;
  Result<std::string> ask_code(const boost::asio::ip::tcp::endpoint& addr, const std::string& code) override;
  std::optional<boost::asio::ip::tcp::endpoint> lan_addr() override;
  std::optional<pairing::LocalIdentity> local_identity() override;
  void dial(pairing::SendingSession session, boost::asio::ip::tcp::endpoint target) override;
  void end_running(std::vector<std::string> peers) override;
  std::shared_ptr<wires::ble::BleControlService> ble() override { return p_.ble.lock(); }
  std::shared_ptr<PairingService> pairing() override { return p_.pairing; }
  void supersede() override;
  Result<PreparedSender> prepare_sender(const QuickShareQr& qr, bool typed) override;
  void spawn(boost::asio::awaitable<void> task) override;

 private:
  const QuickShareSourcesParts p_;
};

// The service over these parts, on the quick share they name.
std::shared_ptr<QuickShareService> make_quick_share_service(QuickShareSourcesParts parts);

}  // namespace pn::quick_share
