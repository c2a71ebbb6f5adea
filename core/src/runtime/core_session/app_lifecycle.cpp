// Foreground and background edges, and the foreground kick that repairs
// what went stale while the application was hidden.
#include "runtime/core_session/app_lifecycle.hpp"

#include "runtime/core_session/core_session.hpp"
#include "services/sessions/listener_probe.hpp"
#include "session/signal/signal_service.hpp"
#include "wires/ble/service.hpp"
#include "wires/server_api/pool.hpp"

namespace pn {

namespace app_lifecycle {

namespace {
using Table = sm::AppLifecycleTable;
using State = sm::AppLifecycleSpec::State;
const Table::Key& row_key() {
  static const Table::Key key{std::string(sm::kAppLifecycleRow), {}, {}};
  return key;
}
}  // namespace

bool record_edge(bool background, std::uint64_t seq) {
  auto& table = sm::app_lifecycle_table();
  const State state = background ? State::Background : State::Foreground;
  std::optional<Table::Transition> t;
  bool stale = false;
  {
    auto rows = table.lock();
    const auto* row = rows.find(row_key());
    if (row != nullptr && seq <= row->extras.last_seq) {
      stale = true;
    } else {
      // A repeated edge leaves the row's seq where it was.
      const std::uint64_t kept = row != nullptr && row->state == state ? row->extras.last_seq : seq;
      t = rows.apply(row_key(), state, sm::AppLifecycleExtras{kept}, sm::kLifecycleEdge);
    }
  }
  if (stale) {
    Table::log_unknown_row(row_key(), sm::kOutOfOrderLifecycleEdge);
    return false;
  }
  if (!t) return false;
  Table::log_transition(*t);
  return true;
}

void raise_seq(std::uint64_t seq) {
  auto rows = sm::app_lifecycle_table().lock();
  if (auto* row = rows.find_mut(row_key()); row != nullptr && row->extras.last_seq < seq) row->extras.last_seq = seq;
}

std::optional<LifecycleEdge> current_edge() {
  auto row = sm::app_lifecycle_table().get(row_key());
  if (!row) return std::nullopt;
  return LifecycleEdge{row->since_ms, row->extras.last_seq, row->state};
}

}  // namespace app_lifecycle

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
  sweep_transfer_history();
  if (presence_online()) kick_signal_on_foreground();
}

}  // namespace pn
