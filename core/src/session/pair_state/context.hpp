#pragma once
// What the pair-state engine asks of the session around it: the changes to
// the pairing records and what hangs on them, the transfer table's gate, the
// links to a peer and a place to run its background sends. Who a peer is,
// its pairing key and its address it asks of the peers service.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "domain/wire/control/control_message.hpp"
#include "ports/transports/control_transport.hpp"
#include "ports/pairing_listener.hpp"

namespace pn::pair_state {

class PairStateContext {
 public:
  virtual ~PairStateContext() = default;

  // ---- the pairing records (read through the peers service) ----------------------------
  // This device's id; empty without a nearby identity.
  virtual std::string own_device_id() = 0;
  // The records' epoch, read before an unpair so a newer pairing wins.
  virtual std::uint64_t record_epoch() = 0;
  // Whether a record was removed; none when a pairing newer than the epoch replaced it.
  virtual std::optional<bool> remove_pairing(const std::string& peer_id, std::uint64_t start_epoch) = 0;
  virtual void report_state(const std::string& peer_id, PairingState state) = 0;

  // ---- around the pairing ---------------------------------------------------------------
  // Applies the event to the peer's transfer row; whether a transfer with it runs.
  virtual bool transfer_busy(const std::string& peer_id, const sm::PeerTransferEvent& event) = 0;
  // Whether the peer proved its pairing key on this BLE connection.
  virtual bool pairing_proven(const std::string& conn_id) = 0;
  // A line transport over this live BLE link when the peer proved its
  // pairing key on it; null otherwise.
  virtual ControlTransportHandle ble_line(const std::string& conn_id) = 0;
  // After an unpair: the control wire's and the BLE reconnect's memory of
  // the peer go, and its unified row is cleared or dropped.
  virtual void forget_unpaired(const std::string& peer_id) = 0;

  // ---- the LAN ------------------------------------------------------------------------
  virtual boost::asio::awaitable<Result<ControlTransportHandle>> dial_control(boost::asio::ip::tcp::endpoint addr) = 0;

  // ---- the key an unpair notice travels under ----------------------------------------
  // Keeps the pairing's key for the notice, while its record still exists.
  virtual void keep_notice_key(const std::string& peer_id, std::int64_t until_unix_ms) = 0;
  // The notice reached the peer, or a newer pairing replaced it.
  virtual void drop_notice_key(const std::string& peer_id) = 0;
  // This device's seal-salt advert under the kept key; nothing without one.
  virtual std::optional<ControlMessage> notice_salt_advert(const std::string& peer_id) = 0;
  // The wire sealed under the kept key, when `answer` is the peer's
  // seal-salt advert and its MAC proves the peer holds that key; else null.
  virtual ControlTransportHandle seal_notice_wire(const std::string& peer_id, ControlTransportHandle wire,
                                                  const ControlMessage& answer) = 0;

  // Runs a background send until it ends or the session closes.
  virtual void spawn(boost::asio::awaitable<void> task) = 0;
};

}  // namespace pn::pair_state
