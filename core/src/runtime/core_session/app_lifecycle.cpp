// Foreground and background edges (session/app_lifecycle), and the
// foreground kick that repairs what went stale while the application was hidden.
#include "runtime/core_session/core_session.hpp"
#include "session/app_lifecycle.hpp"
#include "services/sessions/listener_probe.hpp"
#include "session/settings/settings_service.hpp"
#include "session/signal/signal_service.hpp"
#include "wires/ble/service.hpp"
#include "wires/server_api/pool.hpp"

namespace pn {

void CoreSession::on_app_foreground(bool foreground) {
  const std::uint64_t seq = sm::next_lifecycle_seq();
  if (!foreground) {
    (void)app_lifecycle::record_edge(true, seq);
    return;
  }
  const bool changed = app_lifecycle::record_edge(false, seq);

  // Auto-reconnect's own table: every paired peer with a known address.
  if (ble_control)
    for (const auto& id : pairing->record_peer_ids()) ble_control->kick_peer(id);

  if (signal_ && !signal_->take_foreground_edge(changed)) return;
  if (!changed) app_lifecycle::raise_seq(seq);

  // The listeners may have gone deaf while hidden; the kick does not wait.
  if (auto receivers = nearby.receivers.live_receivers(); !receivers.empty())
    spawn_tracked(sessions::run_foreground_probe(std::move(receivers), local_addr_source(), clock_handle()));
  server_api::pool::reset_clients();
  settings_->sweep_history();
  // Deferred while no signalling server is configured.
  if (signal_ && settings_->presence_online()) signal_->kick_signal_on_foreground();
}

}  // namespace pn
