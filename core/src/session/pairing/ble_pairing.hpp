#pragma once
// Nearby pairing over a BLE link: the sending side over a link dialled for
// it (each waits here for its link; the wire's pending pairings bound how
// many), the receiving side entered from a conn's first pairing line, and
// what a verified pairing makes of the link (authenticated, pairing proven,
// kept and listened to).

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "services/pairing/live/receiver.hpp"
#include "services/pairing/live/sender.hpp"
#include "session/ble/ble.hpp"
#include "session/pairing/context.hpp"
#include "wires/ble/line_router.hpp"

namespace pn {
class PairingService;
}
namespace pn::wires::ble {
class BleControlService;
}

namespace pn::nearby_pairing {

class BlePairing final : public wires::ble::PairingHandler, public std::enable_shared_from_this<BlePairing> {
 public:
  // The wire is held weakly: it holds this handler.
  BlePairing(std::shared_ptr<NearbyPairingContext> context, std::shared_ptr<PairingService> pairing,
             std::shared_ptr<pairing::LocalIdentitySource> identity, std::weak_ptr<wires::ble::BleControlService> wire,
             std::shared_ptr<ble_service::DeviceRows> rows);

  // Dials the address for the session; the run starts when the link is up.
  // Its pairing id.
  Result<std::string> start(const std::string& address, pairing::SendingSession session);

  // The peer's first pairing line on a conn: the receiving side.
  boost::asio::awaitable<Status> pairing_line(std::string conn_id, std::shared_ptr<wires::ble::BleRawConn> raw,
                                              std::string line) override;
  void pairing_link_up(const std::string& pairing_id, const std::string& conn_id) override;
  void pending_pairing_failed(const std::string& pairing_id, const PnError& error) override;

  std::size_t pending_sends();

 private:
  struct PendingSend {
    pairing::SendingSession session;
    std::string address;
  };
  struct Run;

  std::optional<PendingSend> take_send(const std::string& pairing_id);
  // A sending run that ended without a pairing gives its link back: a proven
  // link to a known peer is listened to again, any other is torn down.
  void release_link(const std::string& conn);
  void verified_on_link(const std::string& conn, const std::string& peer_id);

  const std::shared_ptr<NearbyPairingContext> context_;
  const std::shared_ptr<PairingService> pairing_;
  const std::shared_ptr<pairing::LocalIdentitySource> identity_;
  const std::weak_ptr<wires::ble::BleControlService> wire_;
  const std::shared_ptr<ble_service::DeviceRows> rows_;
  Mutex<std::map<std::string, PendingSend>> sends_{"ble pairing sends lock"};
};

}  // namespace pn::nearby_pairing
