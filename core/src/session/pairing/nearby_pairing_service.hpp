#pragma once
// The nearby pairing service of the core session: this device as pairings
// show it, the shown link, beginning (over the LAN, from a scanned code, over
// Bluetooth LE), confirming and cancelling a pairing, the LAN control port
// that serves inbound pairings, and what discovery and the control seal ask
// of the pairing service. The ceremonies and their records stay on the
// pairing service (`services/pairing`).

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "services/control/service.hpp"
#include "services/discovery/nearby/pairing_flow.hpp"
#include "services/pairing/live/receiver.hpp"
#include "services/pairing/live/sender.hpp"
#include "services/pairing/pairing_service.hpp"
#include "session/ble/ble.hpp"
#include "session/pairing/ble_pairing.hpp"
#include "session/pairing/context.hpp"
#include "session/pairing/pairing_addrs.hpp"
#include "session/pairing/pairing_verbs.hpp"
#include "session/peers/peers.hpp"

namespace pn::quick_share {
class QuickShare;
}
namespace pn::wires::ble {
class BleControlService;
}

namespace pn::nearby_pairing {

class NearbyPairingService final : public PairingVerbs, public std::enable_shared_from_this<NearbyPairingService> {
 public:
  // Gates `pairing`'s inbound hellos on the context's nearby visibility.
  // `addresses` gives a device's address on the LAN address book. Over the
  // Bluetooth LE wire (none: a pairing over BLE fails as without a radio)
  // its pairings tell `rows` of the links they prove.
  NearbyPairingService(std::shared_ptr<NearbyPairingContext> context, std::shared_ptr<PairingService> pairing,
                       std::shared_ptr<peers::Addresses> addresses, std::shared_ptr<Clock> clock,
                       std::weak_ptr<wires::ble::BleControlService> ble = {},
                       std::shared_ptr<ble_service::DeviceRows> rows = nullptr);
  NearbyPairingService(const NearbyPairingService&) = delete;
  NearbyPairingService& operator=(const NearbyPairingService&) = delete;

  // The control port serves connections again.
  void start();
  // Nothing new starts: the control port serves no further connection and
  // the staged dials of scanned codes are dropped. Ceremonies under way run on.
  void async_stop();

  // This device as pairings show it; nothing without a nearby identity.
  std::shared_ptr<pairing::LocalIdentitySource> identity();
  void set_listener(std::shared_ptr<PairingListener> listener) override;
  // Arms the receiving engine behind a shown pairing link; the link.
  Result<std::string> show_link() override;
  // A "sas" pairing with the peer over the LAN; its pairing id at once.
  Result<std::string> begin(const std::string& peer_device_id) override;
  // A "qr" pairing with the device whose code was scanned.
  Result<std::string> begin_from_qr(const std::string& qr_text) override;
  // A "sas" pairing with a device seen over Bluetooth LE.
  Result<std::string> begin_over_ble(const std::string& device_id) override;
  Status confirm_sas(const std::string& pairing_id, const std::vector<std::string>& words) override;
  void cancel(const std::string& pairing_id) override;
  // Waits at most `limit` for the pairing lines queued for peers to be
  // written; false if some are left. Never on a runtime thread.
  bool drain_lines(std::chrono::milliseconds limit) override;
  // Serves pairing connections on the LAN control port (53318 unless `bind`
  // names another) until the stop; the bind's error.
  Result<boost::asio::ip::tcp::endpoint> start_receiver(std::optional<boost::asio::ip::tcp::endpoint> bind) override;

  // The pairing flow of a scanned code: its initiator staged here and the
  // addresses devices are known at. Holds this service weakly.
  std::shared_ptr<nearby::PairingFlowHooks> flow_hooks();
  // The pairing lines of a BLE link and the links dialled for pairings, for
  // the wire's router.
  const std::shared_ptr<BlePairing>& ble_lines() const { return ble_; }

  bool stopped() const { return stopped_.load(); }

 private:
  class FlowHooks;
  friend class FlowHooks;

  const std::shared_ptr<NearbyPairingContext> context_;
  const std::shared_ptr<PairingService> pairing_;
  const std::shared_ptr<peers::Addresses> addresses_;
  const std::shared_ptr<Clock> clock_;
  // The addresses a device is known at, as nearby discovery reads them too.
  const std::shared_ptr<PairingRecordAddrs> addrs_;
  const std::shared_ptr<BlePairing> ble_;
  std::atomic<bool> stopped_{false};
  // Initiators of scanned codes, staged until discovery dials them.
  Mutex<std::map<std::string, pairing::SendingSession>> pending_{"pending qr initiators lock"};
};

}  // namespace pn::nearby_pairing
