// The page's "reconnect now" for a device reached over Bluetooth LE: only a
// device this one trusts is dialled, and its reconnect back-off is cleared.
#include <fmt/format.h>

#include "domain/sm/tables.hpp"
#include "runtime/core_session/core_session.hpp"
#include "wires/ble/service.hpp"

namespace pn {

bool CoreSession::ble_peer_trust(const std::string& device_id) {
  const bool running = !device_id.empty() && peer_transfers->phase_of(device_id) != sm::PeerPhase::Idle;
  if (pairing->unpaired_guard.lock()->contains(device_id)) return false;
  // A revoked device is dialled only to finish a transfer with it.
  if (revoked_devices().contains(device_id) && !running) return false;
  return running || classify_peer_device(device_id).has_value();
}

Status CoreSession::retry_connect(const std::string& device_key) {
  if (!ble_peer_trust(device_key))
    return fail(PnError::invalid_argument(fmt::format("retry_connect: '{}' is not a device we may dial", device_key)));
  if (ble_control) ble_control->reset_peer(device_key);
  // Without a Bluetooth LE control wire there is nobody to dial.
  if (ble_control) ble_control->kick_peer(device_key);
  return {};
}

}  // namespace pn
