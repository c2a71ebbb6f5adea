#pragma once
// The lines of a kept BLE link that start a transfer to this device, for
// the BLE router: the certless session-hello of a paired sender (plain, or
// opened from a sealed carrier, which also carries the quick-share end and
// pair-state), and the sender's candidates (over a certificate link's route
// when the link has one, else to the nearby receive driver). Holds the
// receive side, the identity, the wire and the pair-state engine weakly.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "identity/manager.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/control/service.hpp"
#include "session/pair_state/lines.hpp"
#include "session/peers/peers.hpp"
#include "wires/ble/line_router.hpp"

namespace pn {
class PairingService;
namespace sm {
class PeerTransferTable;
}
}  // namespace pn
namespace pn::quick_share {
class QuickShare;
}
namespace pn::nearby_send {
class OutboundSends;
}
namespace pn::wires::ble {
class BleControlService;
}

namespace pn::receive_drivers {

class ReceiveDrivers;

struct BleLineParts {
  // Gone with the program: what waited for the user or a redial ends then.
  std::weak_ptr<ReceiveDrivers> receive;
  std::weak_ptr<IdentityManager> identity;  // the nearby identity inside
  std::shared_ptr<ControlService> control;
  std::shared_ptr<sm::PeerTransferTable> transfers;
  std::shared_ptr<PairingService> pairing;
  std::shared_ptr<quick_share::QuickShare> quick;
  std::shared_ptr<peers::Relations> relations;
  std::shared_ptr<peers::Addresses> addresses;
  std::weak_ptr<pair_state::PairStateLines> pair_state;
  // This device's own sends, whose answers are not new inbound sessions.
  std::weak_ptr<nearby_send::OutboundSends> sends;
  std::weak_ptr<wires::ble::BleControlService> wire;
};

class BleLines final : public wires::ble::TransferHandler, public std::enable_shared_from_this<BleLines> {
 public:
  explicit BleLines(BleLineParts parts) : parts_(std::move(parts)) {}

  boost::asio::awaitable<Status> session_hello(std::string conn_id, std::shared_ptr<wires::ble::BleRawConn> raw,
                                               std::string line) override;
  boost::asio::awaitable<Status> sealed_line(std::string conn_id, std::string peer_id,
                                             std::shared_ptr<wires::ble::BleRawConn> raw, std::string frame,
                                             bool authenticated) override;
  boost::asio::awaitable<Status> candidates(std::string conn_id, std::string peer_id,
                                            std::shared_ptr<wires::ble::BleRawConn> raw, ControlMessage line) override;
  bool own_outbound_send(const std::string& session_id) override;

  // The keys of the certificate link a conn carries to a peer holding no
  // pairing: the conn is the peer's remembered handle and authenticated.
  std::optional<control::CertLinkKeys> cert_link_route(const std::string& peer, const std::string& conn);

 private:
  struct Run;
  const BleLineParts parts_;
};

}  // namespace pn::receive_drivers
