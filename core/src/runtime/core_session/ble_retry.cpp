// The page's "reconnect now" for a device reached over Bluetooth LE: only a
// device this one trusts is dialled, and its reconnect back-off is cleared.
#include <fmt/format.h>

#include "runtime/core_session/core_session.hpp"

namespace pn {

bool CoreSession::ble_peer_trust(const std::string& device_id) {
  if (revoked_devices().contains(device_id)) return false;
  if (pairing->unpaired_guard.lock()->contains(device_id)) return false;
  return classify_peer_device(device_id).has_value();
}

Status CoreSession::retry_connect(const std::string& device_key) {
  if (!ble_peer_trust(device_key))
    return fail(PnError::invalid_argument(fmt::format("retry_connect: '{}' is not a device we may dial", device_key)));
  {
    auto peers = ble.reconnect_peers.lock();
    if (auto it = peers->find(device_key); it != peers->end()) {
      it->second.attempts = 0;
      it->second.dialing = false;
    }
  }
  // Without a Bluetooth LE control wire there is nobody to dial.
  if (neighbours_.ble) neighbours_.ble->kick_peer(*this, device_key);
  return {};
}

}  // namespace pn
