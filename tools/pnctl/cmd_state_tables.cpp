// Subcommands over the state tables: their catalogue, and a script of
// steps that drives them (the peer_transfer event engine included) on a
// manual clock, reporting outcomes, log lines and published phases.
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "domain/sm/tables.hpp"
#include "obs/log/log.hpp"
#include "platform/clock/clock.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Thrown by the step helpers for input they cannot carry out. The loop in cmd_state_tables turns
// it into a usage error that names the input line, and the run ends there.
struct BadStep {
  std::string message;
};

// Records the pn::sm lines of the script.
class Recorder final : public pn::log::Sink {
 public:
  void on_event(const pn::log::Event& e) override {
    Json fields = Json::object();
    for (const auto& f : e.fields) fields[f.name] = f.value;
    std::lock_guard lock(mutex_);
    lines_.push_back(Json{{"level", pn::log::level_text(e.level)},
                          {"target", e.target},
                          {"message", e.message},
                          {"fields", std::move(fields)}});
  }
  // Moves the lines out and empties the list under one lock, so a line is reported once, with the
  // step after which it was taken.
  Json take() {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (auto& l : lines_) out.push_back(std::move(l));
    lines_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Json> lines_;
};

// Compares the step's text with the spec's own state names. N is the number of states: each index
// from 0 to N - 1 is cast to State, so the enumerators must run from 0 without gaps, and a new
// state needs a larger N at each use.
template <class Spec, std::size_t N>
typename Spec::State state_of(const Json& step) {
  const std::string name = step.value("state", "");
  for (std::size_t i = 0; i < N; ++i) {
    const auto s = static_cast<typename Spec::State>(i);
    if (Spec::state_name(s) == name) return s;
  }
  throw BadStep{"table " + std::string(Spec::kName) + " has no state '" + name + "'"};
}

template <class Spec, std::size_t N>
Json states() {
  Json out = Json::array();
  for (std::size_t i = 0; i < N; ++i) out.push_back(Spec::state_name(static_cast<typename Spec::State>(i)));
  return out;
}

// Works like state_of, but the caller passes the function that names a role, and N counts the
// roles. A value that is not text makes value() throw a JSON exception, which the command reports
// like a BadStep.
template <class Role, std::size_t N, class F>
Role role_of(const Json& step, F text) {
  const std::string name = step.value("role", "");
  for (std::size_t i = 0; i < N; ++i)
    if (text(static_cast<Role>(i)) == name) return static_cast<Role>(i);
  throw BadStep{"unknown role '" + name + "'"};
}

std::string required_text(const Json& step, const char* key) {
  // contains() has to come first: on a const JSON object, operator[] with a missing key is
  // undefined behaviour rather than an error.
  if (!step.contains(key) || !step[key].is_string()) throw BadStep{std::string("the step needs a text '") + key + "'"};
  return step[key].get<std::string>();
}

// A missing key and an explicit null both mean no value; anything else must be text. So "session":
// null gives nullopt, while "session": 5 is refused by required_text.
std::optional<std::string> optional_text(const Json& step, const char* key) {
  if (!step.contains(key) || step[key].is_null()) return std::nullopt;
  return required_text(step, key);
}

// Everything a script changes, kept for the whole run so that later steps see what earlier ones
// did. The tables are all built on the same clock, so one advance step moves time for all of them.
struct Tables {
  explicit Tables(std::shared_ptr<pn::ManualClock> c)
      : clock(c), radio(c), presence(c), guided(c), ble(c), lifecycle(c), peer_wifi(c),
        transfers(std::make_shared<pn::sm::PeerTransferTable>(c)) {}
  std::shared_ptr<pn::ManualClock> clock;
  pn::sm::RadioAvailTable radio;
  pn::sm::PeerPresenceTable presence;
  pn::sm::GuidedStepTable guided;
  pn::sm::BleLinkTable ble;
  pn::sm::AppLifecycleTable lifecycle;
  pn::sm::PeerWifiLinkTable peer_wifi;
  std::shared_ptr<pn::sm::PeerTransferTable> transfers;
  std::optional<pn::sm::PhaseReceiver> receiver;
  // Armed sessions under names the script chose, which lets set, clear and drop steps reach them
  // later. Declared after transfers, so the handles are destroyed before this struct lets go of
  // the table.
  std::map<std::string, pn::sm::PeerTransferSession> handles;
};

// apply / remove on a table whose key has no role or session.
template <class Spec, std::size_t N, class Table>
void plain_step(Table& table, const std::string& op, const Json& step) {
  // Role and session are left at their default values, so the id alone tells rows apart.
  const typename Table::Key key{required_text(step, "id"), {}, {}};
  const std::string cause = step.value("cause", "script");
  if (op == "apply") {
    table.apply_logged(key, state_of<Spec, N>(step), {}, cause);
  } else if (op == "remove") {
    table.remove_logged(key, cause);
  } else {
    throw BadStep{"unknown op '" + op + "' for " + std::string(Spec::kName)};
  }
}

pn::sm::PeerTransferTable::Key transfer_key(const Json& step) {
  auto role = role_of<pn::sm::TransferRole, 2>(step, pn::sm::PeerTransferSpec::role_text);
  return {required_text(step, "peer"), role, required_text(step, "session")};
}

// Maps one event step to the engine's event. Without a tick_ms the event carries now, the manual
// clock's time: after an advance of 250 ms its tick is 250 higher than before. A missing
// generation becomes 0 and a missing link_up false.
pn::sm::PeerTransferEvent transfer_event(const Json& step, std::int64_t now) {
  using pn::sm::PeerTransferEvent;
  using K = pn::sm::PeerTransferEventKind;
  const std::string name = required_text(step, "event");
  const auto kind = pn::sm::peer_transfer_event_from_name(name);
  if (!kind) throw BadStep{"unknown peer_transfer event '" + name + "'"};
  PeerTransferEvent e{*kind};
  e.session_id = optional_text(step, "session");
  e.generation = step.value("generation", std::uint64_t{0});
  e.tick_ms = step.value("tick_ms", now);
  e.link_up = step.value("link_up", false);
  // These three kinds are refused without a session id; for the others a missing id is passed on
  // as nullopt.
  const bool needs_session = *kind == K::Stalled || *kind == K::ManifestDone || *kind == K::LinkDropped;
  if (needs_session && !e.session_id) throw BadStep{"event '" + name + "' names a session"};
  return e;
}

Json outcomes_json(const pn::sm::PeerTransferOutcomes& outcomes) {
  Json out = Json::array();
  for (const auto& o : outcomes) {
    Json j{{"code", static_cast<int>(o.code)}, {"name", pn::sm::outcome_name(o.code)}};
    if (o.text) j["text"] = *o.text;
    out.push_back(std::move(j));
  }
  return out;
}

// Returns only what the step itself yields: outcomes for event, the session id for arm, the
// table's rows for rows. The other operations return an empty object; whatever they log or publish
// is added by the command afterwards.
Json transfer_step(Tables& t, const std::string& op, const Json& step) {
  using State = pn::sm::PeerTransferSpec::State;
  Json out = Json::object();
  if (op == "apply") {
    t.transfers->apply(transfer_key(step), state_of<pn::sm::PeerTransferSpec, 4>(step),
                       optional_text(step, "external_id"), step.value("cause", "script"));
  } else if (op == "remove") {
    t.transfers->remove(transfer_key(step), step.value("cause", "script"));
  } else if (op == "event") {
    out["outcomes"] =
        outcomes_json(t.transfers->apply_event(required_text(step, "peer"), transfer_event(step, t.clock->monotonic_ms())));
  } else if (op == "register") {
    t.receiver.emplace(t.transfers->register_listener());
  } else if (op == "arm") {
    auto role = role_of<pn::sm::TransferRole, 2>(step, pn::sm::PeerTransferSpec::role_text);
    const State first = step.contains("state") ? state_of<pn::sm::PeerTransferSpec, 4>(step) : State::Negotiating;
    auto handle = pn::sm::arm(t.transfers, required_text(step, "peer"), role, optional_text(step, "session"), first);
    // Read back from the handle so that the output names the session even when the step gave none.
    // This must precede the move into the map below.
    out["session"] = handle.session_id();
    // map::emplace keeps an existing entry, so without this erase a reused name would still refer
    // to the old session. The old handle is destroyed after the new one has been armed.
    t.handles.erase(required_text(step, "handle"));
    t.handles.emplace(required_text(step, "handle"), std::move(handle));
  } else if (op == "set" || op == "clear" || op == "drop") {
    auto it = t.handles.find(required_text(step, "handle"));
    if (it == t.handles.end()) throw BadStep{"no such handle"};
    if (op == "set") it->second.set();
    if (op == "clear") it->second.clear();
    if (op == "drop") t.handles.erase(it);
  } else if (op == "rows") {
    Json rows = Json::array();
    for (const auto& r : t.transfers->rows()) {
      Json j{{"peer", r.key.id},
             {"role", pn::sm::PeerTransferSpec::role_text(r.key.role)},
             {"session", r.key.session},
             {"state", pn::sm::PeerTransferSpec::state_name(r.state)},
             {"since_ms", r.since_ms},
             {"external_id", r.extras.external_id ? Json(*r.extras.external_id) : Json(nullptr)},
             {"redials", r.extras.redials}};
      rows.push_back(std::move(j));
    }
    out["rows"] = std::move(rows);
  } else {
    throw BadStep{"unknown op '" + op + "' for peer_transfer"};
  }
  return out;
}

// The advance step is handled before any table is chosen, because it moves only the shared clock.
// The result is an object in every case, which the command relies on when it adds its own keys.
Json run_step(Tables& t, const Json& step) {
  using namespace pn::sm;
  if (!step.is_object()) throw BadStep{"a step is a JSON object"};
  const std::string op = required_text(step, "op");
  if (op == "advance") {
    t.clock->advance(std::chrono::milliseconds(step.value("ms", std::int64_t{0})));
    return Json::object();
  }
  const std::string table = step.value("table", "peer_transfer");
  if (table == "peer_transfer") return transfer_step(t, op, step);
  if (table == "radio_avail") {
    if (op != "update") throw BadStep{"radio_avail takes update steps"};
    radio_avail_update(t.radio, required_text(step, "id"), state_of<RadioAvailSpec, 4>(step),
                       step.value("provisional", false), step.value("cause", "script"));
  } else if (table == "peer_presence") {
    plain_step<PeerPresenceSpec, 2>(t.presence, op, step);
  } else if (table == "ble_link") {
    plain_step<BleLinkSpec, 5>(t.ble, op, step);
  } else if (table == "guided_step") {
    const GuidedStepTable::Key key{required_text(step, "id"), role_of<GuidedPath, 3>(step, GuidedStepSpec::role_text),
                                   {}};
    if (op == "apply") {
      t.guided.apply_logged(key, state_of<GuidedStepSpec, 3>(step), {}, step.value("cause", "script"));
    } else if (op == "remove") {
      t.guided.remove_logged(key, step.value("cause", "script"));
    } else {
      throw BadStep{"unknown op for guided_step"};
    }
  } else if (table == "app_lifecycle") {
    if (op != "edge") throw BadStep{"app_lifecycle takes edge steps"};
    // A script may give its own sequence number to repeat one or to send edges out of order;
    // next_lifecycle_seq() is called only when seq is absent.
    const std::uint64_t seq = step.contains("seq") ? step["seq"].get<std::uint64_t>() : next_lifecycle_seq();
    record_lifecycle_edge(t.lifecycle, state_of<AppLifecycleSpec, 2>(step), seq);
  } else if (table == "peer_wifi_link") {
    // Every step is a formation event: rows expire first.
    on_peer_wifi_event(t.peer_wifi, [&](PeerWifiLinkTable::Locked& rows, auto& out) {
      // The expiry that comes before this callback is all an expire step is for, so it needs no id
      // or role.
      if (op == "expire") return;
      const PeerWifiLinkTable::Key key{required_text(step, "id"),
                                       role_of<PeerWifiLane, 3>(step, PeerWifiLinkSpec::role_text),
                                       step.value("session", std::uint64_t{0})};
      const std::string cause = step.value("cause", "script");
      std::optional<PeerWifiLinkTable::Transition> tr;
      if (op == "apply") {
        tr = rows.apply(key, state_of<PeerWifiLinkSpec, 4>(step), {}, cause);
      } else if (op == "remove") {
        if (!rows.find(key)) {
          PeerWifiLinkTable::log_unknown_row(key, cause);
          return;
        }
        tr = rows.remove(key, cause);
      } else {
        throw BadStep{"unknown op for peer_wifi_link"};
      }
      if (tr) out.push_back(std::move(*tr));
    });
  } else {
    throw BadStep{"no state table named '" + table + "'"};
  }
  return Json::object();
}

// Expects one of two record types. A new one needs its own branch, since std::get would throw
// std::bad_variant_access, which the step loop does not catch.
Json phase_json(const pn::sm::PhaseRecord& r) {
  if (const auto* p = std::get_if<pn::sm::TransferPhaseRecord>(&r))
    return Json{{"kind", "transfer-phase"},
                {"peer_device_id", p->peer_device_id},
                {"phase", pn::sm::peer_phase_text(p->phase)},
                {"generation", p->generation}};
  const auto& l = std::get<pn::sm::LinkStateRecord>(r);
  return Json{{"kind", "link-state"}, {"peer_device_id", l.peer_device_id}, {"state", l.link_state},
              {"generation", l.generation}};
}

}  // namespace

// Reads no live table: the state names come from the specs. The state counts repeat those used in
// run_step and transfer_step, so both places change together when a state is added.
PNCTL_COMMAND(cmd_state_table_catalogue, "state-table-catalogue", "the state tables with their states and roles") {
  using namespace pn::sm;
  Json out = Json::array();
  out.push_back(Json{{"table", RadioAvailSpec::kName}, {"states", states<RadioAvailSpec, 4>()}, {"roles", Json::array()}});
  out.push_back(
      Json{{"table", PeerPresenceSpec::kName}, {"states", states<PeerPresenceSpec, 2>()}, {"roles", Json::array()}});
  // The role texts are written out by hand here, while role_of matches against role_text; a
  // renamed role has to change in both.
  out.push_back(Json{{"table", GuidedStepSpec::kName},
                     {"states", states<GuidedStepSpec, 3>()},
                     {"roles", {"lan-direct", "peer-wifi", "server-p2p"}}});
  out.push_back(Json{{"table", BleLinkSpec::kName}, {"states", states<BleLinkSpec, 5>()}, {"roles", Json::array()}});
  out.push_back(
      Json{{"table", AppLifecycleSpec::kName}, {"states", states<AppLifecycleSpec, 2>()}, {"roles", Json::array()}});
  out.push_back(Json{{"table", PeerWifiLinkSpec::kName},
                     {"states", states<PeerWifiLinkSpec, 4>()},
                     {"roles", {"host", "join", "awdl"}}});
  out.push_back(Json{{"table", PeerTransferSpec::kName},
                     {"states", states<PeerTransferSpec, 4>()},
                     {"roles", {"sender", "receiver"}}});
  fmt::print("{}\n", out.dump());
  return 0;
}

PNCTL_COMMAND(cmd_state_tables, "state-tables",
              ": run state-table steps (JSON lines on stdin; peer_transfer events among them) on a manual clock; "
              "one JSON line out per step with its outcomes, log lines and published phases") {
  auto recorder = std::make_shared<Recorder>();
  if (!pn::log::install(recorder)) return pnctl::usage_error("a logging stack was installed already");
  Tables tables(std::make_shared<pn::ManualClock>());
  std::string line;
  int n = 0;
  while (std::getline(std::cin, line)) {
    ++n;
    if (line.empty()) continue;
    const auto step = Json::parse(line, nullptr, false);
    if (step.is_discarded()) return pnctl::usage_error("line {}: not JSON", n);
    Json out;
    // An error in any step ends the run with the usage exit code. Results of earlier steps have
    // already been printed; the log lines of the failing step are not.
    try {
      out = run_step(tables, step);
    } catch (const BadStep& e) {
      return pnctl::usage_error("line {}: {}", n, e.message);
    } catch (const nlohmann::json::exception& e) {
      return pnctl::usage_error("line {}: {}", n, e.what());
    }
    out["step"] = n;
    out["log"] = recorder->take();
    Json phases = Json::array();
    if (tables.receiver)
      for (const auto& r : tables.receiver->drain()) phases.push_back(phase_json(r));
    out["phases"] = std::move(phases);
    fmt::print("{}\n", out.dump());
  }
  return 0;
}
