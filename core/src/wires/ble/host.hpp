#pragma once
// What the BLE control wire calls above itself. The core session implements
// it (runtime/core_session/ble_wire_host.cpp); tests give a fake. Each call
// is made with no lock of the wire held.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"

namespace pn::wires::ble {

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
};

}  // namespace pn::wires::ble
