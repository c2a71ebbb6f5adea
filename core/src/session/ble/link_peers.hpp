#pragma once
// Who this device and a peer are, as a Bluetooth LE link asks: this
// device's keys from the identity, the peer's relation, pairing key and
// device keys from the peers service, whether a transfer with it runs, and
// the device a LAN announce named for a beacon's token.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "identity/manager.hpp"
#include "session/ble/device_rows.hpp"
#include "session/peers/peers.hpp"
#include "wires/ble/host.hpp"

namespace pn::sm {
class PeerTransferTable;
}

namespace pn::ble_service {

class LinkPeersOf final : public wires::ble::LinkPeers {
 public:
  // The identity is held weakly: the wire holding this may outlive the
  // program, and then knows no device.
  LinkPeersOf(std::weak_ptr<IdentityManager> identity, peers::PeerViews peers,
              std::shared_ptr<sm::PeerTransferTable> transfers, std::shared_ptr<DeviceRows> rows)
      : identity_(std::move(identity)), peers_(std::move(peers)), transfers_(std::move(transfers)),
        rows_(std::move(rows)) {}

  std::optional<std::array<std::uint8_t, 32>> device_key() override;
  std::optional<std::string> own_device_id() override;
  std::optional<std::array<std::uint8_t, 32>> pairing_key(const std::string& peer_id) override;
  wires::ble::PeerRelation relation(const std::string& peer_id) override;
  bool transfer_running(const std::string& peer_id) override;
  bool may_redial(const std::string& peer_id) override;
  // Open for a device of no friend.
  bool friend_gate_open(const std::string& peer_id) override;
  // A paired device, a device of this account's roster, a friend's device
  // by its listed key, in that order; else the friend's device a LAN
  // announce named for the tag.
  std::optional<std::string> peer_of_beacon(const std::array<std::uint8_t, 8>& tag) override;

 private:
  const std::weak_ptr<IdentityManager> identity_;
  const peers::PeerViews peers_;
  const std::shared_ptr<sm::PeerTransferTable> transfers_;
  const std::shared_ptr<DeviceRows> rows_;
};

}  // namespace pn::ble_service
