/*
 * Tracks direct Wi-Fi link attempts from consent to tear-down and keeps the books that decide
 * whether a new attempt may start. Control enters through LinkTable::apply, which turns one event
 * into a row change plus a list of actions for the caller to carry out. Adapter news enters
 * through LinkTable::report, which writes state and addresses into the same rows under the table's
 * lock. FormationState holds failures and declines under a separate lock, so neither depends on a
 * row still existing. ReplyWait and credentials_refusal touch no shared state and serve the
 * handshake.
 */
#include "services/peer_wifi/formation_state.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "obs/log/log.hpp"

namespace pn::peer_wifi {

namespace {
// An id shorter than 8 characters comes back whole, since substr only clips the length.
std::string short8(const std::string& id) { return id.substr(0, 8); }

// The error_code overload reports bad text without throwing. IPv4 and IPv6 literals both pass; a
// host name does not, as nothing is resolved.
bool parses_as_ip(const std::string& text) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(text, ec);
  return !ec;
}
}  // namespace

// The last branch has no type test and takes what the tests above leave, which is Unconfirmed. A
// new alternative in PeerWifiError needs its own branch, or it lands there and compiles only if it
// has address and error.
std::string error_text(const PeerWifiError& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Incapable>)
          return fmt::format("no direct Wi-Fi link is possible with device {} (capabilities)", short8(v.device));
        else if constexpr (std::is_same_v<T, AlreadyGrouped>)
          return fmt::format("this device already has a direct Wi-Fi group, so none with {}", short8(v.device));
        else if constexpr (std::is_same_v<T, AwdlNoBridge>)
          return "apple-to-apple direct links (awdl) need a byte bridge, and none is registered";
        else if constexpr (std::is_same_v<T, Quarantined>)
          return fmt::format("direct Wi-Fi link to device {} is quarantined after repeated failures", short8(v.device));
        else if constexpr (std::is_same_v<T, NoConsent>)
          return fmt::format("no consent to form a direct Wi-Fi link with device {}", short8(v.device));
        else if constexpr (std::is_same_v<T, StageFailed>)
          return fmt::format("peer wi-fi {} failed: {}", v.stage, v.error);
        else if constexpr (std::is_same_v<T, BadCredentials>)
          return fmt::format("peer wi-fi credentials are unusable: {}", v.reason);
        else if constexpr (std::is_same_v<T, Handshake>)
          return fmt::format("peer wi-fi handshake ({}): {}", v.stage, v.error);
        else
          return fmt::format("peer wi-fi group formed but the peer did not confirm on {}: {}", v.address, v.error);
      },
      e);
}

// Every alternative becomes a transport error, so past this point the kind of failure survives
// only in the text.
PnError to_pn_error(const PeerWifiError& e) { return PnError::transport(error_text(e)); }

bool has_busy(const std::vector<LinkAction>& a) {
  return std::any_of(a.begin(), a.end(), [](const LinkAction& x) { return std::holds_alternative<ActBusy>(x); });
}
bool has_form(const std::vector<LinkAction>& a) {
  return std::any_of(a.begin(), a.end(), [](const LinkAction& x) { return std::holds_alternative<ActForm>(x); });
}

namespace {

using Table = sm::PeerWifiLinkTable;
using Record = services::peer_wifi::FormationRecord;

// The lane is cast by number, so ElectedLane and sm::PeerWifiLane must keep matching values.
// link_key is the inverse and relies on the same match.
Table::Key table_key(const LinkKey& k) { return Table::Key{k.peer, static_cast<sm::PeerWifiLane>(k.lane), k.generation}; }
LinkKey link_key(const Table::Key& k) { return LinkKey{k.id, k.session, static_cast<ElectedLane>(k.role)}; }

// Copies the fields out, so the result stays valid after the table lock is gone. A row without a
// record yields empty ids and no addresses.
LinkRow link_row(const Table::Row& r) {
  LinkRow out;
  out.state = r.state;
  out.since_ms = r.since_ms;
  if (r.extras.formation) {
    out.device_id = r.extras.formation->device_id;
    out.session_id = r.extras.formation->session_id;
    out.local_ip = r.extras.formation->local_ip;
    out.peer_ip = r.extras.formation->peer_ip;
  }
  return out;
}

// The expiries' tear-downs: a forming row past its ceiling, a drained one gone.
void releases_of(const std::vector<Table::Transition>& out, std::vector<LinkAction>& actions) {
  // An empty `to` means the row was removed. A row that expires from Forming to Draining and later
  // expires from Draining therefore yields two releases for the same generation.
  for (const auto& t : out)
    if ((t.from == LinkState::Forming && t.to == LinkState::Draining) || (t.from == LinkState::Draining && !t.to))
      actions.push_back(ActRelease{t.key.session});
}

}  // namespace

// The actions may include releases for other attempts, because expired rows of any key are
// collected before this event is handled. The caller has to go through the whole list, not just
// look for the answer to its own event.
std::vector<LinkAction> LinkTable::apply(const LinkKey& key, const LinkEvent& event) {
  std::vector<LinkAction> actions;
  const Table::Key k = table_key(key);
  sm::on_peer_wifi_event(table_, [&](Table::Locked& rows, std::vector<Table::Transition>& out) {
    // Must run before anything below adds to `out`. The report branch pushes its own ActRelease,
    // so scanning later would release a Forming row twice.
    releases_of(out, actions);
    auto keep = [&](std::optional<Table::Transition> t) {
      if (t) out.push_back(std::move(*t));
    };
    const Table::Row* row = rows.find(k);
    if (!row) {
      const auto* open = std::get_if<LinkOpen>(&event);
      if (!open) return;  // every other event for a missing row is ignored
      // Only one attempt per local device may be in Consent or Forming, whoever the peer is. With
      // a Forming row towards peer A, opening towards peer B with the same device_id gives ActBusy
      // and creates no row. Up and Draining rows do not block.
      const bool conflict = std::any_of(rows.rows().begin(), rows.rows().end(), [&](const auto& kv) {
        const auto& r = kv.second;
        return (r.state == LinkState::Consent || r.state == LinkState::Forming) && r.extras.formation &&
               r.extras.formation->device_id == open->device_id;
      });
      if (conflict) {
        actions.push_back(ActBusy{});
        return;
      }
      auto record = std::make_shared<const Record>(Record{open->device_id, open->session_id, {}, {}});
      keep(rows.apply(k, LinkState::Consent, sm::PeerWifiLinkExtras{record}, sm::peer_wifi_cause::kOpen));
      actions.push_back(ActOpened{});
      return;
    }
    // State and record are copied out first, because `row` points into the table that the calls
    // below change.
    const LinkState state = row->state;
    const auto formation = row->extras.formation;
    // The existing record is handed back with each move, so the ids and any addresses already
    // reported stay with the row.
    auto to = [&](LinkState s, std::string_view cause) {
      keep(rows.apply(k, s, sm::PeerWifiLinkExtras{formation}, cause));
    };
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, LinkOpen>) {
            // Opening a key that already has a row leaves that row as it was, whatever its state.
            actions.push_back(ActBusy{});
          } else if constexpr (std::is_same_v<T, LinkConsentAnswer>) {
            // A late or repeated answer is dropped here, so one attempt cannot produce a second
            // ActForm.
            if (state != LinkState::Consent) return;
            if (!e.granted) {
              // No release is needed on a decline: ActForm has not been issued for this row.
              keep(rows.remove(k, sm::peer_wifi_cause::kConsentDeclined));
            } else {
              to(LinkState::Forming, sm::peer_wifi_cause::kConsentGranted);
              actions.push_back(ActForm{key.lane});
            }
          } else if constexpr (std::is_same_v<T, LinkFormed>) {
            // A row being torn down must not come back to Up when the formation finishes late.
            if (state != LinkState::Draining) to(LinkState::Up, sm::peer_wifi_cause::kFormed);
          } else if constexpr (std::is_same_v<T, LinkFormationFailed>) {
            keep(rows.remove(k, sm::peer_wifi_cause::kFormationFailed));
          } else {
            // The remaining event is LinkReport. In Consent it just drops the row; in Draining it
            // does nothing, so a repeated report adds no further release.
            if (state == LinkState::Consent) {
              keep(rows.remove(k, e.cause));
            } else if (state == LinkState::Forming || state == LinkState::Up) {
              // An Awdl row goes at once, while other lanes stay in Draining until they expire.
              // Both get a release now.
              if (key.lane == ElectedLane::Awdl)
                keep(rows.remove(k, e.cause));
              else
                to(LinkState::Draining, e.cause);
              actions.push_back(ActRelease{key.generation});
            }
          }
        },
        event);
  });
  if (has_busy(actions)) Table::log_unknown_row(k, sm::peer_wifi_cause::kBusy);
  return actions;
}

// Unlike apply, this expires no rows. An unknown generation changes nothing but can still return
// true.
bool LinkTable::report(std::uint64_t generation, const AdapterLinkState& state) {
  bool deliver = true;
  bool found = false;
  std::vector<Table::Transition> out;
  {
    auto rows = table_.lock();
    std::optional<Table::Key> k;
    for (const auto& [key, r] : rows.rows()) {
      // A report for generation 5 is held back while generation 6 is Up, but goes through once 6
      // is Draining.
      if (key.session > generation && r.state != LinkState::Draining) deliver = false;
      if (key.session == generation) k = key;
    }
    if (k) {
      found = true;
      const Table::Row* r = rows.find(*k);
      auto formation = r->extras.formation;
      if (std::holds_alternative<ReportForming>(state)) {
        // A late forming report must not pull an Up or Draining row back.
        if (r->state != LinkState::Up && r->state != LinkState::Draining)
          if (auto t = rows.apply(*k, LinkState::Forming, sm::PeerWifiLinkExtras{formation},
                                  sm::peer_wifi_cause::kAdapterForming))
            out.push_back(std::move(*t));
      } else if (const auto* up = std::get_if<ReportUp>(&state)) {
        if (r->state != LinkState::Draining) {
          // Builds a new record from the old one, since rows share theirs as const. Without a
          // previous record the ids stay empty.
          auto record = std::make_shared<Record>(formation ? *formation : Record{});
          record->local_ip = up->local_ip;
          record->peer_ip = up->peer_ip;
          if (auto t = rows.apply(*k, LinkState::Up, sm::PeerWifiLinkExtras{std::move(record)},
                                  sm::peer_wifi_cause::kAdapterUp))
            out.push_back(std::move(*t));
        }
      } else if (auto t = rows.remove(*k, sm::peer_wifi_cause::kAdapterDown)) {
        out.push_back(std::move(*t));
      }
    }
  }
  // Logging waits until the scope above has released the table lock.
  for (const auto& t : out) Table::log_transition(t);
  if (!found) sm::log_unknown_row_line(Table::name(), std::to_string(generation), "", sm::peer_wifi_cause::kAdapterReport);
  log::debug(kLog, {{"generation", std::to_string(generation)}, {"deliver", deliver ? "true" : "false"}},
             "the adapter reported a link state");
  return deliver;
}

std::optional<LinkRow> LinkTable::row(const LinkKey& key) {
  auto r = table_.get(table_key(key));
  if (!r) return std::nullopt;
  return link_row(*r);
}

std::optional<std::pair<LinkKey, LinkRow>> LinkTable::row_of(std::uint64_t generation) {
  auto rows = table_.lock();
  for (const auto& [k, r] : rows.rows())
    if (k.session == generation) return std::pair{link_key(k), link_row(r)};
  return std::nullopt;
}

std::variant<ElectedLane, PeerWifiError> FormationState::begin(const control::PeerWifiCapsAdv& local,
                                                               const control::PeerWifiCapsAdv& peer,
                                                               const std::string& local_id, const std::string& peer_id,
                                                               std::int64_t now) {
  {
    // The lock covers only the failure check and is released before the election. With failures at
    // 1,000 and 20,000 ms, a call at 25,000 keeps both and refuses; at 31,000 the first is 30,000
    // old and is dropped, leaving one, so the election runs.
    auto b = books_.lock();
    if (auto it = b->failures.find(peer_id); it != b->failures.end()) {
      // An instant in the future counts as age 0 and stays.
      std::erase_if(it->second, [&](std::int64_t at) { return now > at && now - at >= kQuarantineWindowMs; });
      if (it->second.size() >= kQuarantineThreshold) return Quarantined{peer_id};
    }
  }
  auto election = elect_lane(local, peer, local_id, peer_id);
  if (auto* e = std::get_if<Elected>(&election)) return e->lane;
  return Incapable{peer_id, std::move(election)};
}

void FormationState::record_failure(const std::string& peer, std::int64_t now) {
  // Creates the peer's list on its first failure. Old instants are dropped only when begin is next
  // called for that peer.
  books_.lock()->failures[peer].push_back(now);
}

void FormationState::remember_decline(const std::string& peer, std::int64_t now) {
  auto b = books_.lock();
  // Clearing expired declines of all peers on each write keeps the map from growing without end. A
  // repeated decline restarts the 180 s.
  std::erase_if(b->declines, [&](const auto& kv) { return now - kv.second >= kDeclineMemoryMs; });
  b->declines[peer] = now;
}

bool FormationState::declined_recently(const std::string& peer, std::int64_t now) {
  auto b = books_.lock();
  auto it = b->declines.find(peer);
  // A decline at 0 still counts at 179,999 ms and no longer at 180,000.
  return it != b->declines.end() && now - it->second < kDeclineMemoryMs;
}

std::optional<std::string> credentials_refusal(const control::PeerWifiCreds& c, std::string_view session_id) {
  // The session is compared first, so a line from another attempt is refused for that reason
  // whatever else it holds. Addressing values other than the two named below pass; creds_of later
  // maps them to host-dhcp.
  if (c.session_id != session_id) return "credentials belong to another session";
  if (!parses_as_ip(c.host_ip)) return "host address is not an IP";
  if (c.joiner_ip && !parses_as_ip(*c.joiner_ip)) return "joiner address is not an IP";
  if (c.addressing == "static-joiner-ip" && !c.joiner_ip) return "static addressing with no joiner address";
  if (c.addressing == "platform-assigned" && !c.group_token) return "platform-assigned addressing with no group token";
  return std::nullopt;
}

std::variant<ReplyWait::Extended, ReplyWait::Ignored, ReplyWait::Abandoned> ReplyWait::on_forming(
    const control::PeerWifiForming& line, std::int64_t now) {
  // Comes before the stage check, so a "failed" notice from another session cannot end this wait.
  if (line.session_id != session_) return Ignored{};
  if (line.stage == "failed") return Abandoned{};
  // The cap is applied while the value is unsigned; casting first could turn a huge wait into a
  // negative one.
  const auto granted = static_cast<std::int64_t>(std::min<std::uint64_t>(line.wait_ms, kExtensionCapMs));
  // The deadline is replaced, not added to, so a short wait can also bring it forward. Starting at
  // 0, a notice at 10,000 asking for 90,000 is granted 70,000 and gives 80,000. Another at 75,000
  // gives 145,000, but limit() still stops at 120,000.
  deadline_ = now + granted;
  return Extended{granted};
}

std::string ReplyWait::expired_text(std::int64_t now) const {
  if (now >= ceiling_) return fmt::format("peer kept asking for more time past {}s", kReplyCeilingMs / 1000);
  return fmt::format("peer silent for {}s", kReplySilenceMs / 1000);
}

}  // namespace pn::peer_wifi
