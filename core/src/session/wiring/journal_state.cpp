#include "session/wiring/journal_state.hpp"

#include <fmt/format.h>

#include "domain/diag/renderings.hpp"
#include "domain/sm/tables.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "domain/routines/send_session_state.hpp"
#include "domain/version.hpp"
#include "obs/journal/journal.hpp"
#include "services/pairing/pairing_service.hpp"

namespace pn::journal_state {

namespace {

void put_tried_flag(nlohmann::json& out, const char* key, const std::weak_ptr<Mutex<std::optional<bool>>>& weak) {
  auto cell = weak.lock();
  if (!cell) return;
  auto g = cell->try_lock();
  if (!g) return;
  out[key] = **g ? nlohmann::json(***g) : nlohmann::json(nullptr);
}

std::string send_entry(const std::string& id, SendSession& session) {
  auto view = session.try_view();
  if (!view) return busy_send_session_entry(id);
  return send_session_entry(id, view->state, view->rung);
}

std::string pw_link_text() {
  using S = sm::PeerWifiLinkSpec::State;
  auto rows = sm::peer_wifi_link_table().lock();
  bool up = false, forming = false;
  for (const auto& [key, row] : rows.rows()) {
    if (row.state == S::Up) up = true;
    if (row.state == S::Forming || row.state == S::Consent) forming = true;
  }
  if (up) return "up";
  if (forming) return "forming";
  return rows.rows().empty() ? "-" : "down";
}

}  // namespace

nlohmann::json provide(const Provider& p) {
  nlohmann::json out = nlohmann::json::object();
  out["os"] = std::string(kPlatformOs);
  out["ver"] = std::string(kVersion);

  // Only tried: the provider runs while any thread may hold the table.
  if (auto rows = sm::app_lifecycle_table().try_lock()) {
    const sm::AppLifecycleTable::Key key{std::string(sm::kAppLifecycleRow), {}, {}};
    if (const auto* row = rows->find(key)) out["fg"] = row->state == sm::AppLifecycleSpec::State::Foreground;
  }
  put_tried_flag(out, "ble_adv", p.ble_advertising);
  put_tried_flag(out, "ble_scan", p.ble_scanning);
  out["pw_link"] = pw_link_text();
  if (auto lanes = platform::peer_wifi::lane_record()) out["pw_lanes"] = render(*lanes);
  out["lan"] = p.local_candidates && !p.local_candidates->candidates(53318).empty();

  if (auto reg = p.send_sessions.lock()) {
    if (auto g = reg->try_lock()) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [id, session] : **g) list.push_back(send_entry(id, *session));
      out["send"] = std::move(list);
    }
  }
  if (auto list = p.recv_sessions.lock()) {
    if (auto g = list->try_lock()) {
      std::uint64_t alive = 0;
      for (const auto& w : **g) alive += w.expired() ? 0 : 1;
      out["recv"] = alive;
    }
  }
  if (auto ids = p.active_outbound_send_ids.lock()) {
    if (auto g = ids->try_lock()) out["neg"] = static_cast<std::uint64_t>((*g)->size());
  }
  if (auto pairing = p.pairing.lock()) {
    if (auto g = pairing->live_quick_share.try_lock()) out["quic"] = (*g)->has_value();
  }
  out["ring"] = p.journals ? static_cast<std::uint64_t>(p.journals->trace_queue_len()) : 0;
  return out;
}

}  // namespace pn::journal_state
