#pragma once
// What the BLE control wire calls above itself. The core session implements
// it (runtime/core_session/ble_wire_host.cpp); tests give a fake. Each call
// is made with no lock of the wire held.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "wires/ble/friend_dial.hpp"

namespace pn::wires::ble {

class BleRawConn;

// A peer's relation as the line dispatcher weighs it: own-account device,
// friend's device, paired device, none of these.
enum class PeerRelation : std::uint8_t { OwnAccount = 0, Friend = 1, Paired = 2, None = 6 };

class BleWireHost {
 public:
  virtual ~BleWireHost() = default;

  // Peers the pairing service remembers: the peer of a conn id
  // ("pairing ble_conn_peers"), and the peer whose BLE handle is this text.
  virtual std::optional<std::string> peer_for_conn(const std::string& conn_id) = 0;
  virtual std::optional<std::string> peer_for_ble_handle(const std::string& handle) = 0;
  virtual std::optional<std::string> ble_handle_for_peer(const std::string& peer_id) = 0;
  // A link this device dialled for a waiting peer: conn -> peer, peer -> conn.
  virtual void remember_link(const std::string& peer_handle, const std::string& peer_id, const std::string& conn_id) = 0;
  // A transfer with the peer is under way (its peer_transfer row holds a state).
  virtual bool transfer_running(const std::string& peer_id) = 0;

  // The nearby identity's public device key; nothing when unprovisioned.
  virtual std::optional<std::array<std::uint8_t, 32>> device_key() = 0;
  // This device's seal-salt advert for the peer, when one can be built.
  virtual std::optional<ControlMessage> seal_salt_advert(const std::string& peer_key) = 0;
  // The BLE token text of the unified device a radio handle belongs to.
  virtual std::optional<std::string> peer_ble_token(const std::string& handle) = 0;
  // An ordinary sighting, for the unified device list.
  virtual void resolve_sighting(const std::string& conn_id, const std::array<std::uint8_t, 8>& token,
                                std::int16_t rssi, bool visible_beacon) = 0;
  // The BLE control wire of this peer (or conn) went down, for the unified list.
  virtual void control_wire_down(const std::string& conn_or_peer) = 0;

  // The page re-reads the plane state.
  virtual void settings_changed() = 0;
  // The BLE lane of the radio availability table.
  virtual void radio_availability(std::uint8_t availability, std::string_view cause) = 0;
  // A pending BLE pairing ended without its link.
  virtual void pending_pairing_failed(const std::string& pairing_id, const PnError& error) = 0;

  // ---- paired peers on a link ------------------------------------------------------------
  // The pairing key of the peer's completed pairing record.
  virtual std::optional<std::array<std::uint8_t, 32>> pairing_key(const std::string& peer_id) = 0;
  // This device's id, 64 lowercase hex characters.
  virtual std::optional<std::string> own_device_id() = 0;
  virtual void remember_conn_peer(const std::string& conn_id, const std::string& peer_id) = 0;
  // The peer's control-seal salt, when it has none yet.
  virtual void seed_seal_salt(const std::string& peer_id, std::span<const std::uint8_t> salt) = 0;
  virtual PeerRelation relation(const std::string& peer_id) = 0;
  // The peer proved its pairing key on this link: true when a live mirror
  // engine of the peer took the link as its BLE wire (the link's listener
  // then yields it).
  virtual bool install_mirror_wire(const std::string& peer_id, std::shared_ptr<BleRawConn> raw) = 0;
  // Pair-state traffic on a proven link: the due outbox flushed, and (on
  // the opener) the heartbeat started.
  virtual void start_pair_state(const std::string& peer_id, std::shared_ptr<BleRawConn> raw, bool heartbeat) = 0;

  // ---- lines the dispatcher hands up ------------------------------------------------------
  virtual void pair_state_line(const std::string& conn_id, const std::string& peer_id,
                               std::shared_ptr<BleRawConn> raw, const ControlMessage& line, bool authenticated) = 0;
  // An "unknown-peer" answer on a pairing-proven link.
  virtual Status unknown_peer_nack(const std::string& peer_id, const std::string& conn_id) = 0;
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
  // A pairing line on a conn: the receiving side of a pairing over BLE.
  virtual boost::asio::awaitable<Status> pairing_line(std::string conn_id, std::shared_ptr<BleRawConn> raw,
                                                      std::string line) = 0;
  // The link dialled for a pending pairing came up: its sender runs on it.
  virtual void pairing_link_up(const std::string& pairing_id, const std::string& conn_id) = 0;
  // The session id is one of this device's own sends under way.
  virtual bool own_outbound_send(const std::string& session_id) = 0;

  // ---- enrollment over a link ----------------------------------------------------------
  // An "enroll-*" line on a link this device serves.
  virtual boost::asio::awaitable<Status> enrollment_line(std::string conn_id, std::shared_ptr<BleRawConn> raw,
                                                         std::string line) {
    (void)conn_id, (void)raw, (void)line;
    co_return Status{};
  }
  // A dialled link is up: true when an invite or a join waiting for it took it.
  virtual bool enrollment_link_up(const std::string& peer_handle, const std::string& conn_id) {
    (void)peer_handle, (void)conn_id;
    return false;
  }
  // The dial to this handle ended without a link.
  virtual void enrollment_dial_ended(const std::string& peer_handle) { (void)peer_handle; }
  // An enrollment runs on this conn: not a zombie link, whatever its age.
  virtual bool enrollment_on_conn(const std::string& conn_id) {
    (void)conn_id;
    return false;
  }

  // ---- certificate authentication of a link ----------------------------------------------
  // A cert-bearing session-hello on a conn not yet authenticated.
  virtual boost::asio::awaitable<Status> cert_hello(std::string conn_id, std::shared_ptr<BleRawConn> raw,
                                                    std::string line) {
    (void)conn_id, (void)raw, (void)line;
    co_return Status{};
  }
  // What the answer to a friend's pre-hello checks; none: it is not answered.
  virtual std::shared_ptr<FriendDialGate> friend_dial_gate() { return nullptr; }
  // A friend's pre-hello that passed the checks: this side opens the exchange.
  virtual boost::asio::awaitable<Status> friend_dial(std::string conn_id, std::shared_ptr<BleRawConn> raw,
                                                     FriendDialGo go) {
    (void)conn_id, (void)raw, (void)go;
    co_return Status{};
  }
  // A link this device dialled to a peer with no pairing key came up.
  virtual void dialed_link_up(const std::string& conn_id, const std::string& peer_id) { (void)conn_id, (void)peer_id; }

  // ---- quick share on a link --------------------------------------------------------------
  // A "quick-code-req" on a conn: the showing side's answer, then the
  // conn's next line when it came within the answer's limit.
  virtual boost::asio::awaitable<std::optional<std::string>> quick_code_line(std::string conn_id,
                                                                             std::shared_ptr<BleRawConn> raw,
                                                                             std::string line) {
    (void)conn_id, (void)raw, (void)line;
    co_return std::nullopt;
  }
  // A dialled link came up: true when a typed code waited for it.
  virtual bool claim_pending_code(const std::string& address, const std::string& conn_id) {
    (void)address, (void)conn_id;
    return false;
  }
  // A dial the radio reported failed.
  virtual void dial_failed(const std::string& address) { (void)address; }
  // The advertiser gave up (false) or is on the air again (true).
  virtual void advertiser_changed(bool up) { (void)up; }

  // ---- auto-reconnect ------------------------------------------------------------------
  // The trust rule: the peer may be re-dialled by itself.
  virtual bool may_redial(const std::string& peer_id) = 0;
  // A friend's device is re-dialled only while the friend's device list names this device.
  virtual bool friend_gate_open(const std::string& peer_id) = 0;
  // Since when (this wire's monotonic clock) the app is in the background.
  virtual std::optional<std::int64_t> background_since_ms() = 0;
  // The peer's unified row: connecting, or failed with the reason.
  virtual void reconnect_state(const std::string& peer_id, std::optional<std::string_view> failure) = 0;
  // The trusted peer whose visible beacon carries this tag.
  virtual std::optional<std::string> peer_of_beacon(const std::array<std::uint8_t, 8>& tag) = 0;
};

}  // namespace pn::wires::ble
