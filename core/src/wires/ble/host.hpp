#pragma once
// What the BLE control wire's link layer asks above itself, split by who
// answers: the records of which conn is whose (`LinkBook`), who a peer is
// (`LinkPeers`) and the program around the link (`BleWireHost`). The lines a
// kept link carries go to the handlers registered with its `LineRouter`
// (line_router.hpp). Tests give fakes. Each call is made with no lock of the
// wire held.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"

namespace pn::wires::ble {

class BleRawConn;
class BleConnTable;

// A peer's relation as the line dispatcher weighs it: own-account device,
// friend's device, paired device, none of these.
enum class PeerRelation : std::uint8_t { OwnAccount = 0, Friend = 1, Paired = 2, None = 6 };

// The records of which peer a conn or a radio handle belongs to.
class LinkBook {
 public:
  virtual ~LinkBook() = default;
  // The peer of a conn id ("pairing ble_conn_peers"), and the peer whose
  // BLE handle is this text.
  virtual std::optional<std::string> peer_for_conn(const std::string& conn_id) = 0;
  virtual std::optional<std::string> peer_for_ble_handle(const std::string& handle) = 0;
  virtual std::optional<std::string> ble_handle_for_peer(const std::string& peer_id) = 0;
  // A link this device dialled for a waiting peer: conn -> peer, peer -> conn.
  virtual void remember_link(const std::string& peer_handle, const std::string& peer_id, const std::string& conn_id) = 0;
  // The conn is the peer's, and its link the peer's link here.
  virtual void remember_conn_peer(const std::string& conn_id, const std::string& peer_id) = 0;
};

// Who this device and a peer are, as a link needs to know.
class LinkPeers {
 public:
  virtual ~LinkPeers() = default;
  // The nearby identity's public device key; nothing when unprovisioned.
  virtual std::optional<std::array<std::uint8_t, 32>> device_key() = 0;
  // This device's id, 64 lowercase hex characters.
  virtual std::optional<std::string> own_device_id() = 0;
  // The pairing key of the peer's completed pairing record.
  virtual std::optional<std::array<std::uint8_t, 32>> pairing_key(const std::string& peer_id) = 0;
  virtual PeerRelation relation(const std::string& peer_id) = 0;
  // A transfer with the peer is under way (its peer_transfer row holds a state).
  virtual bool transfer_running(const std::string& peer_id) = 0;
  // The trust rule: the peer may be re-dialled by itself.
  virtual bool may_redial(const std::string& peer_id) = 0;
  // A friend's device is re-dialled only while the friend's device list names this device.
  virtual bool friend_gate_open(const std::string& peer_id) = 0;
  // The trusted peer whose visible beacon carries this tag.
  virtual std::optional<std::string> peer_of_beacon(const std::array<std::uint8_t, 8>& tag) = 0;
};

// The program around the link: the control seal, the unified device list
// and the page.
class BleWireHost {
 public:
  virtual ~BleWireHost() = default;

  // This device's seal-salt advert for the peer, when one can be built.
  virtual std::optional<ControlMessage> seal_salt_advert(const std::string& peer_key) = 0;
  // The peer's control-seal salt, when it has none yet.
  virtual void seed_seal_salt(const std::string& peer_id, std::span<const std::uint8_t> salt) = 0;
  // The peer proved its pairing key on this link: true when a live mirror
  // engine of the peer took the link as its BLE wire (the link's listener
  // then yields it).
  virtual bool install_mirror_wire(const std::string& peer_id, std::shared_ptr<BleRawConn> raw) = 0;

  // The BLE token text of the unified device a radio handle belongs to.
  virtual std::optional<std::string> peer_ble_token(const std::string& handle) = 0;
  // An ordinary sighting, for the unified device list.
  virtual void resolve_sighting(const std::string& conn_id, const std::array<std::uint8_t, 8>& token,
                                std::int16_t rssi, bool visible_beacon) = 0;
  // The BLE control wire of this peer (or conn) went down, for the unified list.
  virtual void control_wire_down(const std::string& conn_or_peer) = 0;
  // The peer's unified row: connecting, or failed with the reason.
  virtual void reconnect_state(const std::string& peer_id, std::optional<std::string_view> failure) = 0;

  // The page re-reads the plane state.
  virtual void settings_changed() = 0;
  // The BLE lane of the radio availability table.
  virtual void radio_availability(std::uint8_t availability, std::string_view cause) = 0;
  // Since when (this wire's monotonic clock) the app is in the background.
  virtual std::optional<std::int64_t> background_since_ms() = 0;
};

// The three a wire is built with.
struct LinkHosts {
  std::shared_ptr<LinkBook> book;
  std::shared_ptr<LinkPeers> peers;
  std::shared_ptr<BleWireHost> host;
  // The plane's raw conns; none: the wire keeps a table of its own.
  std::shared_ptr<BleConnTable> conns;
};

}  // namespace pn::wires::ble
