// What the wire does for a link whose certificate authentication failed.
#include "wires/ble/service.hpp"

namespace pn::wires::ble {

void BleControlService::cool_down_failed_link(const std::string& conn, const std::string& peer_id,
                                              std::int64_t cool_ms) {
  {
    auto rows = reconnect_peers_.lock();
    // A peer with no reconnect row gets one here, so the cool-down is recorded for it too.
    ReconnectRow& row = (*rows)[peer_id];
    row.authenticated = false;
    row.not_before_ms = clock_->monotonic_ms() + cool_ms;
    row.last_dial_mark.reset();
  }
  {
    auto dialed = dialed_.lock();
    std::erase_if(*dialed, [&](const auto& entry) { return entry.second == peer_id; });
  }
  cancel_listener(conn);
  // Forced, so the link's row is ended even when no raw conn is left; a running transfer still
  // spares the wire.
  teardown_control_wire(conn, true);
}

}  // namespace pn::wires::ble
