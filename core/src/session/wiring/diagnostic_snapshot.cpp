// The snapshot's sections, one registry at a time: each copies under its
// lock and builds its rows after the lock is released.
#include "session/wiring/diagnostic_snapshot.hpp"

#include "domain/diag/renderings.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "domain/sm/tables.hpp"
#include "domain/version.hpp"
#include "obs/metrics/metrics.hpp"
#include "obs/snapshot/snapshot.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "services/clipboard/clipboard_service.hpp"
#include "services/control/mirror_registry.hpp"
#include "services/control/service.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/sessions/live_receivers.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/pair_state/pair_state_service.hpp"
#include "session/wiring/introspect.hpp"
#include "wires/ble/service.hpp"

namespace pn::session::introspect {

namespace {

using nlohmann::json;
using obs::snapshot::short_id;
constexpr std::string_view kCapabilitiesNote =
    "BLE axes from the platform radio report; peer-Wi-Fi friction axes from the registered PeerWifiPort (absent ⇒ "
    "incapable); `radios` is what domain::radio_avail was last told, never a fresh probe";

json nullable_short(const std::optional<std::string>& id) { return id ? json(short_id(*id)) : json(nullptr); }

json pair_state_section(const DiagnosticSources& s) {
  const auto strikes = s.pair_state.strikes();
  const auto outbox = s.pair_state.pending();
  const auto signals = static_cast<std::uint64_t>(s.pair_state.depth());
  json sec = json::object();
  json rows = json::array();
  for (const auto& [peer, kinds] : outbox) rows.push_back(json{{"peer", short_id(peer)}, {"pending_kinds", kinds}});
  sec["outbox_peers"] = std::move(rows);
  sec["outbox_pending_peers"] = static_cast<std::uint64_t>(outbox.size());
  sec["outbox_pending_signals"] = signals;
  json srows = json::array();
  for (const auto& [peer, n] : strikes) srows.push_back(json{{"peer", short_id(peer)}, {"strikes", n}});
  sec["strike_peers"] = std::move(srows);
  return obs::snapshot::section("pair_state", std::move(sec));
}

json nearby_pairing_section(const DiagnosticSources& s) {
  auto& p = s.pairing;
  const auto inflight = static_cast<std::uint64_t>(p.inflight_ceremonies.lock()->size());
  const auto ids = p.record_peer_ids();
  json rows = json::array();
  {
    auto epochs = p.record_epochs.lock();
    auto guard = p.unpaired_guard.lock();
    for (const auto& id : ids) {
      auto e = epochs->find(id);
      rows.push_back(json{{"pairing_epoch", e == epochs->end() ? json(nullptr) : json(e->second)},
                          {"peer", short_id(id)},
                          {"tombstoned", guard->contains(id)}});
    }
  }
  json sec = json::object();
  sec["completed_records"] = static_cast<std::uint64_t>(ids.size());
  sec["inflight_ceremonies"] = inflight;
  sec["records"] = std::move(rows);
  return obs::snapshot::section("nearby_pairing", std::move(sec));
}

json control_seal_section(const DiagnosticSources& s) {
  json sec = json::object();
  sec["boot_seal_salt_fingerprint"] = obs::snapshot::fingerprint(s.boot_seal_salt);
  sec["boot_seal_salt_len"] = static_cast<std::uint64_t>(s.boot_seal_salt.size());
  const auto contexts = s.control.session_contexts_snapshot();
  const auto salts = s.control.salts_snapshot();
  json sessions = json::array();
  for (const auto& [peer, state] : s.control.sessions_snapshot())
    sessions.push_back(session::introspect::peer_session_row(peer, *state, contexts, salts));
  json salt_rows = json::array();
  for (const auto& [peer, salt] : salts) salt_rows.push_back(session::introspect::seal_salt_row(peer, salt));
  sec["peer_sessions"] = std::move(sessions);
  sec["seal_salts"] = std::move(salt_rows);
  return obs::snapshot::section("control_seal", std::move(sec));
}

json control_ladder_section(const DiagnosticSources& s) {
  // The BLE wire's register, as its handshakes wrote it.
  const auto conns = s.ble ? s.ble->authenticated_conns() : std::vector<wires::ble::AuthenticatedConn>{};
  json rows = json::array();
  for (const auto& c : conns) {
    rows.push_back(json{{"conn_id", short_id(c.conn)},
                        {"friend_authenticated", c.friend_account.has_value()},
                        {"pairing_proven", c.pairing_proven},
                        {"peer", nullable_short(s.ble_conn_peer(c.conn))},
                        {"post_pairing_listener_armed", s.ble->listener_armed(c.conn)}});
  }
  json sec = json::object();
  sec["authenticated_conn_details"] = std::move(rows);
  sec["ble_authenticated_conns"] = static_cast<std::uint64_t>(conns.size());
  json mirrors = json::array();
  for (const auto& [peer, engines] : s.mirrors.entries())
    if (auto row = session::introspect::peer_mirror_row(peer, engines)) mirrors.push_back(std::move(*row));
  sec["peer_mirrors"] = std::move(mirrors);
  return obs::snapshot::section("control_ladder", std::move(sec));
}

json ble_wire_section(const DiagnosticSources& s) {
  json live = json::array();
  {
    for (const auto& c : s.ble->conns()) {
      auto salt = s.ble->peeked_seal_salt(c.conn_id);
      live.push_back(json{{"ble_peer_seal_half",
                           salt ? json(obs::snapshot::fingerprint(std::vector<std::uint8_t>(salt->salt.begin(),
                                                                                            salt->salt.end())))
                                : json(nullptr)},
                          {"conn_id", short_id(c.conn_id)},
                          {"negotiated_mtu", c.local_mtu},
                          {"peer", nullable_short(s.ble_conn_peer(c.conn_id))}});
    }
  }
  json rows = json::array();
  if (s.ble)
    for (const auto& [peer, r] : s.ble->reconnect_rows())
      rows.push_back(json{{"attempts", r.attempts},
                          {"connected", s.ble->has_live_link(peer)},
                          {"dialing", r.burst_running},
                          {"peer", short_id(peer)}});
  json sec = json::object();
  sec["live_conns"] = std::move(live);
  sec["reconnect_peers"] = std::move(rows);
  return obs::snapshot::section("ble_wire", std::move(sec));
}

json nearby_session_section(const DiagnosticSources& s) {
  json sends = json::array();
  {
    auto g = s.sends.send_views()->lock();
    for (const auto& [id, session] : *g) sends.push_back(session::introspect::send_session_row(id, *session));
  }
  json receives = session::introspect::receive_session_rows(s.receivers.live_receivers());
  json outbound = json::array();
  {
    auto g = s.sends.active_send_ids().set()->lock();
    for (const auto& id : *g) outbound.push_back(short_id(id));
  }
  json phases = json::array();
  for (const auto& row : s.peer_transfers.rows()) {
    phases.push_back(json{
        {"peer", obs::snapshot::first_chars(row.key.id, 16)},
        {"phase", std::string(snapshot_phase_text(row.state))},
        {"role", std::string(snapshot_role_text(row.key.role))},
        {"session_id",
         row.extras.external_id ? json(obs::snapshot::first_chars(*row.extras.external_id, 12)) : json(nullptr)},
        {"since_ms", row.since_ms}});
  }
  json sec = json::object();
  sec["outbound_negotiating"] = std::move(outbound);
  sec["peer_transfers"] = std::move(phases);
  sec["receive_sessions"] = std::move(receives);
  sec["send_sessions"] = std::move(sends);
  return obs::snapshot::section("nearby_session", std::move(sec));
}

json clipboard_section(const DiagnosticSources& s) {
  json sec = json::object();
  sec["applied_clips"] = s.clipboard.applied_clips();
  sec["clipboard_enabled"] = s.clipboard.is_enabled();
  return obs::snapshot::section("clipboard", std::move(sec));
}

std::string_view radio_text(sm::RadioAvailSpec::State st) {
  using S = sm::RadioAvailSpec::State;
  switch (st) {
    case S::Available: return "available";
    case S::Off: return "off";
    case S::Denied: return "denied";
    case S::NoApi: return "no-api";
  }
  return "no-api";
}

json capabilities(const DiagnosticSources& s) {
  json out = json::object();
  {
    auto caps = s.ble->caps();
    out["ble_peripheral"] = caps && caps->usable != 0 && caps->peripheral != 0;
    const PeerWifiCaps pw = platform::peer_wifi::adapter_status();
    out["host_keeps_sta"] = pw.host_keeps_sta;
    out["join_keeps_sta"] = pw.join_keeps_sta;
    out["join_needs_prompt"] = pw.join_needs_prompt;
  }
  out["note"] = std::string(kCapabilitiesNote);
  json radios = json::object();
  auto& table = sm::radio_avail_table();
  for (const std::string_view lane : {sm::radio_lane::kBle, sm::radio_lane::kWifiAp, sm::radio_lane::kWifiSta,
                                      sm::radio_lane::kAwdl}) {
    auto row = table.get(sm::RadioAvailTable::Key{std::string(lane), {}, {}});
    radios[std::string(lane)] = row ? json(std::string(radio_text(row->state))) : json(nullptr);
  }
  out["radios"] = std::move(radios);
  return out;
}

}  // namespace

json diagnostic_snapshot(const DiagnosticSources& s) {
  json root = json::object();
  root["name"] = "core_session";
  root["version"] = std::string(kVersion);
  root["device_id"] = nullable_short(s.device_id);
  json services = json::object();
  services["pair_state"] = pair_state_section(s);
  services["nearby_pairing"] = nearby_pairing_section(s);
  services["control_seal"] = control_seal_section(s);
  services["control_ladder"] = control_ladder_section(s);
  services["ble_wire"] = ble_wire_section(s);
  services["nearby_session"] = nearby_session_section(s);
  services["clipboard"] = clipboard_section(s);
  root["services"] = std::move(services);
  root["capabilities"] = capabilities(s);
  root["metrics"] = obs::snapshot::sorted(obs::metrics::snapshot());
  return root;
}

}  // namespace pn::session::introspect
