#pragma once
// Who serves a kept BLE link's lines, and who takes the links dialled for a
// waiting subsystem. Each subsystem above the wire registers the handler of
// the lines it serves with the wire's `LineRouter`; the wire's dispatcher
// hands each line to one handler and returns to the link's listener once
// that handler is done with it. A line whose handler is not registered is
// dropped as an unanswered one.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "wires/ble/friend_dial.hpp"

namespace pn::wires::ble {

class BleRawConn;

// "nearby-pair-*" lines, and the links dialled for a pending pairing.
class PairingHandler {
 public:
  virtual ~PairingHandler() = default;
  // A pairing line on a conn: the receiving side of a pairing over BLE.
  virtual boost::asio::awaitable<Status> pairing_line(std::string conn_id, std::shared_ptr<BleRawConn> raw,
                                                      std::string line) = 0;
  // The link dialled for a pending pairing came up: its sender runs on it.
  virtual void pairing_link_up(const std::string& pairing_id, const std::string& conn_id) = 0;
  // A pending BLE pairing ended without its link.
  virtual void pending_pairing_failed(const std::string& pairing_id, const PnError& error) = 0;
};

// "quick-code-*" lines, and the dials of quick share's rendezvous. A
// scanned link's pending pairing is offered here before the pairing's.
class QuickShareHandler {
 public:
  virtual ~QuickShareHandler() = default;
  // A "quick-code-req" on a conn: the showing side's answer, then the
  // conn's next line when it came within the answer's limit.
  virtual boost::asio::awaitable<std::optional<std::string>> quick_code_line(std::string conn_id,
                                                                             std::shared_ptr<BleRawConn> raw,
                                                                             std::string line) = 0;
  // The link of a pending pairing came up / its dial failed: true when the
  // pairing was a rendezvous's.
  virtual bool scan_link_up(const std::string& pairing_id, const std::string& conn_id) = 0;
  virtual bool scan_dial_failed(const std::string& pairing_id, const PnError& error) = 0;
  // A dialled link came up: true when a typed code waited for it.
  virtual bool claim_pending_code(const std::string& address, const std::string& conn_id) = 0;
  // A dial the radio reported failed.
  virtual void dial_failed(const std::string& address) = 0;
  // The advertiser gave up (false) or is on the air again (true).
  virtual void advertiser_changed(bool up) = 0;
  // The peers of the live quick-share sessions.
  virtual std::vector<std::string> session_peers() = 0;
};

// "enroll-*" lines, and the links dialled for an enrollment.
class EnrollmentHandler {
 public:
  virtual ~EnrollmentHandler() = default;
  // An "enroll-*" line on a link this device serves.
  virtual boost::asio::awaitable<Status> enrollment_line(std::string conn_id, std::shared_ptr<BleRawConn> raw,
                                                         std::string line) = 0;
  // A dialled link is up: true when an invite or a join waiting for it took it.
  virtual bool enrollment_link_up(const std::string& peer_handle, const std::string& conn_id) = 0;
  // The dial to this handle ended without a link.
  virtual void enrollment_dial_ended(const std::string& peer_handle) = 0;
  // An enrollment runs on this conn: not a zombie link, whatever its age.
  virtual bool enrollment_on_conn(const std::string& conn_id) = 0;
  // This device offers enrollment over Bluetooth LE and no joiner took the
  // offer yet: a joiner may still dial it.
  virtual bool offering_over_ble() = 0;
};

// "pair-state" carriers and "unknown-peer" answers of paired peers, and the
// pair-state traffic of a link a peer proved its pairing key on.
class PairStateHandler {
 public:
  virtual ~PairStateHandler() = default;
  virtual void pair_state_line(const std::string& conn_id, const std::string& peer_id,
                               std::shared_ptr<BleRawConn> raw, const ControlMessage& line, bool authenticated) = 0;
  // An "unknown-peer" answer on a pairing-proven link.
  virtual Status unknown_peer_nack(const std::string& peer_id, const std::string& conn_id) = 0;
  // The due outbox flushed, and (on the opener) the heartbeat started.
  virtual void start_pair_state(const std::string& peer_id, std::shared_ptr<BleRawConn> raw, bool heartbeat) = 0;
};

// The certificate authentication of a link: a cert-bearing session-hello,
// a friend's "friend-dial" pre-hello, and a dialled link to a device with no
// pairing key.
class CertLinkHandler {
 public:
  virtual ~CertLinkHandler() = default;
  // A cert-bearing session-hello on a conn not yet authenticated.
  virtual boost::asio::awaitable<Status> cert_hello(std::string conn_id, std::shared_ptr<BleRawConn> raw,
                                                    std::string line) = 0;
  // What the answer to a friend's pre-hello checks; none: it is not answered.
  virtual std::shared_ptr<FriendDialGate> friend_dial_gate() = 0;
  // A friend's pre-hello that passed the checks: this side opens the exchange.
  virtual boost::asio::awaitable<Status> friend_dial(std::string conn_id, std::shared_ptr<BleRawConn> raw,
                                                     FriendDialGo go) = 0;
  // A link this device dialled to a peer with no pairing key came up.
  virtual void dialed_link_up(const std::string& conn_id, const std::string& peer_id) = 0;
};

// The lines that start a transfer: a certless session-hello, a sealed
// carrier, the sender's candidates.
class TransferHandler {
 public:
  virtual ~TransferHandler() = default;
  // A plaintext certless session-hello on a conn that is not authenticated.
  virtual boost::asio::awaitable<Status> session_hello(std::string conn_id, std::shared_ptr<BleRawConn> raw,
                                                       std::string line) = 0;
  // A sealed carrier's frame text, opened with the keys held for the peer.
  virtual boost::asio::awaitable<Status> sealed_line(std::string conn_id, std::string peer_id,
                                                     std::shared_ptr<BleRawConn> raw, std::string frame,
                                                     bool authenticated) = 0;
  // The sender's candidates of an inbound session: the receive hand-off.
  virtual boost::asio::awaitable<Status> candidates(std::string conn_id, std::string peer_id,
                                                    std::shared_ptr<BleRawConn> raw, ControlMessage line) = 0;
  // The session id is one of this device's own sends under way.
  virtual bool own_outbound_send(const std::string& session_id) = 0;
};

// One handler of each kind. The router keeps its handlers for the wire's
// life, so a handler holds the wire (and what owns it) only weakly.
class LineRouter {
 public:
  // Replaces the handler of that kind.
  template <class Handler>
  void handle(std::shared_ptr<Handler> handler) {
    std::get<std::shared_ptr<Handler>>(*slots_.lock()) = std::move(handler);
  }
  // The handler of that kind; null when none is registered.
  template <class Handler>
  std::shared_ptr<Handler> handler() {
    return std::get<std::shared_ptr<Handler>>(*slots_.lock());
  }

 private:
  using Slots = std::tuple<std::shared_ptr<PairingHandler>, std::shared_ptr<QuickShareHandler>,
                           std::shared_ptr<EnrollmentHandler>, std::shared_ptr<PairStateHandler>,
                           std::shared_ptr<CertLinkHandler>, std::shared_ptr<TransferHandler>>;
  Mutex<Slots> slots_{"ble line router lock"};
};

}  // namespace pn::wires::ble
