#include "session/revocation/wire_context.hpp"

#include "obs/log/log.hpp"
#include "wires/ble/service.hpp"

namespace pn::revocation {

bool WireContext::has_running_transfer(const std::string& device_id) {
  if (device_id.empty()) return false;
  return transfers_->phase_of(device_id) != sm::PeerPhase::Idle;
}

void WireContext::tear_down(const std::string& device_id) {
  if (ble_) ble_->tear_down_revoked_peer(device_id);
  log::warn("pn::svc::account_link", {{"peer", device_id.substr(0, 16)}},
            "revoked device torn down: auto-reconnect forgotten, control wire dropped");
}

}  // namespace pn::revocation
