// The page's "reconnect now" for a device reached over Bluetooth LE: only a
// device this one trusts is dialled, and its reconnect back-off is cleared.
#include <fmt/format.h>

#include "runtime/core_session/core_session.hpp"
#include "session/peers/peers_service.hpp"
#include "wires/ble/service.hpp"

namespace pn {

bool CoreSession::ble_peer_trust(const std::string& device_id) { return peers_->ble_trust(device_id); }

Status CoreSession::retry_connect(const std::string& device_key) {
  if (!ble_peer_trust(device_key))
    return fail(PnError::invalid_argument(fmt::format("retry_connect: '{}' is not a device we may dial", device_key)));
  if (ble_control) ble_control->reset_peer(device_key);
  // Without a Bluetooth LE control wire there is nobody to dial.
  if (ble_control) ble_control->kick_peer(device_key);
  return {};
}

}  // namespace pn
