// The diagnostic snapshot over the session's registries (session/wiring/diagnostic_snapshot).
#include "runtime/core_session/core_session.hpp"
#include "session/peers/peers_service.hpp"
#include "session/wiring/diagnostic_snapshot.hpp"
#include "session/pair_state/pair_state_service.hpp"

namespace pn {

nlohmann::json CoreSession::diagnostic_snapshot() {
  return session::introspect::diagnostic_snapshot(
      {identity_->device_id(), pair_state_service(), *pairing,
       [peers = peers_](const std::string& conn) { return peers->ble_conn_peer(conn); }, boot_seal_salt_, *control,
       ble_control.get(), *peer_mirrors, *nearby_send_, nearby.receivers, *peer_transfers, *clipboard});
}

}  // namespace pn
