#include "domain/sm/tables.hpp"

#include <algorithm>
#include <atomic>
#include <tuple>

namespace pn::sm {

std::string_view RadioAvailSpec::state_name(State s) {
  switch (s) {
    case State::Available: return "Available";
    case State::Off: return "Off";
    case State::Denied: return "Denied";
    case State::NoApi: return "NoApi";
  }
  return "?";
}

std::string_view PeerPresenceSpec::state_name(State s) { return s == State::Seen ? "Seen" : "Stale"; }

std::string_view GuidedStepSpec::state_name(State s) {
  switch (s) {
    case State::LanDirect: return "LanDirect";
    case State::PeerWifi: return "PeerWifi";
    case State::ServerP2p: return "ServerP2p";
  }
  return "?";
}

std::string_view GuidedStepSpec::role_text(GuidedPath p) {
  switch (p) {
    case GuidedPath::LanDirect: return "lan-direct";
    case GuidedPath::PeerWifi: return "peer-wifi";
    case GuidedPath::ServerP2p: return "server-p2p";
  }
  return "?";
}

std::string_view BleLinkSpec::state_name(State s) {
  switch (s) {
    case State::Dialing: return "Dialing";
    case State::Up: return "Up";
    case State::UpAuth: return "UpAuth";
    case State::Unproven: return "Unproven";
    case State::Abandoned: return "Abandoned";
  }
  return "?";
}

std::string_view AppLifecycleSpec::state_name(State s) { return s == State::Foreground ? "Foreground" : "Background"; }

std::string_view PeerWifiLinkSpec::state_name(State s) {
  switch (s) {
    case State::Consent: return "Consent";
    case State::Forming: return "Forming";
    case State::Up: return "Up";
    case State::Draining: return "Draining";
  }
  return "?";
}

std::string_view PeerWifiLinkSpec::role_text(PeerWifiLane l) {
  switch (l) {
    case PeerWifiLane::Host: return "host";
    case PeerWifiLane::Join: return "join";
    case PeerWifiLane::Awdl: return "awdl";
  }
  return "?";
}

// ---------------------------------------------------------------------------

RadioAvailTable& radio_avail_table() {
  static auto* table = new RadioAvailTable();
  return *table;
}

std::optional<RadioAvailTable::Transition> radio_avail_update(RadioAvailTable& table, std::string_view lane,
                                                              RadioAvailSpec::State state, bool provisional,
                                                              std::string_view cause) {
  std::optional<RadioAvailTable::Transition> t;
  {
    auto rows = table.lock();
    const RadioAvailTable::Key key{std::string(lane), {}, {}};
    const auto* row = rows.find(key);
    if (provisional && row != nullptr && !row->extras.provisional) return std::nullopt;
    t = rows.apply(key, state, RadioAvailExtras{provisional}, cause);
  }
  if (t) RadioAvailTable::log_transition(*t);
  return t;
}

AppLifecycleTable& app_lifecycle_table() {
  static auto* table = new AppLifecycleTable();
  return *table;
}

std::uint64_t next_lifecycle_seq() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

bool record_lifecycle_edge(AppLifecycleTable& table, AppLifecycleSpec::State state, std::uint64_t seq) {
  const AppLifecycleTable::Key key{std::string(kAppLifecycleRow), {}, {}};
  std::optional<AppLifecycleTable::Transition> t;
  bool stale = false;
  {
    auto rows = table.lock();
    const auto* row = rows.find(key);
    if (row != nullptr && seq <= row->extras.last_seq) {
      stale = true;
    } else {
      t = rows.apply(key, state, AppLifecycleExtras{seq}, kLifecycleEdge);
    }
  }
  if (stale) {
    AppLifecycleTable::log_unknown_row(key, kOutOfOrderLifecycleEdge);
    return false;
  }
  if (t) AppLifecycleTable::log_transition(*t);
  return true;
}

PeerWifiLinkTable& peer_wifi_link_table() {
  static auto* table = new PeerWifiLinkTable();
  return *table;
}

std::vector<PeerWifiLinkTable::Transition> expire_link_rows(PeerWifiLinkTable::Locked& rows) {
  using State = PeerWifiLinkSpec::State;
  const std::int64_t now = rows.now_ms();
  std::vector<PeerWifiLinkTable::Key> consent, forming, draining;
  for (const auto& [key, row] : rows.rows()) {
    const std::int64_t held = held_between(row.since_ms, now);
    if (row.state == State::Consent && held >= kConsentExpiryMs) consent.push_back(key);
    if (row.state == State::Forming && held >= kFormationCeilingMs) forming.push_back(key);
    if (row.state == State::Draining && held >= kDrainExpiryMs) draining.push_back(key);
  }
  // Row order is undefined; a fixed order keeps the log readable.
  auto by_key = [](const auto& a, const auto& b) {
    return std::tie(a.id, a.role, a.session) < std::tie(b.id, b.role, b.session);
  };
  std::vector<PeerWifiLinkTable::Transition> out;
  std::sort(consent.begin(), consent.end(), by_key);
  for (const auto& k : consent)
    if (auto t = rows.remove(k, peer_wifi_cause::kConsentExpired)) out.push_back(std::move(*t));
  std::sort(forming.begin(), forming.end(), by_key);
  for (const auto& k : forming) {
    auto formation = rows.find(k)->extras.formation;
    if (auto t = rows.apply(k, State::Draining, PeerWifiLinkExtras{std::move(formation)},
                            peer_wifi_cause::kFormationCeiling))
      out.push_back(std::move(*t));
  }
  std::sort(draining.begin(), draining.end(), by_key);
  for (const auto& k : draining)
    if (auto t = rows.remove(k, peer_wifi_cause::kDrainExpired)) out.push_back(std::move(*t));
  return out;
}

}  // namespace pn::sm
