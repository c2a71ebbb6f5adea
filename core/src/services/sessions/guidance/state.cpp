#include "services/sessions/guidance/state.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "domain/named_mutex.hpp"
#include "domain/sm/state_table.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"

namespace pn::guidance {
namespace {

struct PendingStep {
  GuidedStep step;
  std::int64_t raised_at = 0;
};

struct Negotiation {
  std::vector<Lane> offered_lanes;
  std::vector<Lane> reported_lanes;
  std::optional<std::string> peer_label;
  std::map<Lane, PendingStep> steps;
  std::shared_ptr<async_runtime::Notify> changed = std::make_shared<async_runtime::Notify>();
  std::shared_ptr<const StepSink> sink;
  std::uint64_t created_seq = 0;
  std::uint32_t heal_attempts = 0;
  std::uint32_t switch_seq = 0;
  std::uint32_t applied_switch_seq = 0;
  bool internet_consent = false;
  bool retry_requested = false;
  DeclineSide declined = DeclineSide::None;
  std::optional<DirectLink> direct_link;
  std::optional<Lane> decided_lane;
  std::uint8_t peer_answer = kNone;
  std::vector<std::uint8_t> notified;
  std::optional<ControlWireKind> active_wire;
  std::vector<std::uint8_t> control_lanes;

  // Idle: no user interface follows it and nothing is decided on it.
  bool idle() const { return !sink && !decided_lane; }
  bool is_declined() const { return declined != DeclineSide::None; }
};

struct Records {
  std::map<std::string, Negotiation, std::less<>> negotiations;
  std::uint64_t next_seq = 1;
};

// What a tracking operation must log once the lock is released.
struct Crowded {
  std::optional<std::size_t> tracked;
  ~Crowded() {
    if (tracked)
      log::warn(log_targets::svc_sessions, {{"tracked", std::to_string(*tracked)}},
                "every tracked negotiation is live — the cap evicted nothing");
  }
};

// Finds or creates the negotiation of `key`; a new one at the cap first
// evicts the idle record with the smallest creation number.
Negotiation& track(Records& r, std::string_view key, Crowded& crowded) {
  if (auto it = r.negotiations.find(key); it != r.negotiations.end()) return it->second;
  if (r.negotiations.size() >= kNegotiationCap) {
    auto oldest = r.negotiations.end();
    for (auto it = r.negotiations.begin(); it != r.negotiations.end(); ++it) {
      if (it->second.idle() && (oldest == r.negotiations.end() || it->second.created_seq < oldest->second.created_seq))
        oldest = it;
    }
    if (oldest != r.negotiations.end()) {
      r.negotiations.erase(oldest);
    } else {
      crowded.tracked = r.negotiations.size();
    }
  }
  Negotiation fresh;
  fresh.created_seq = r.next_seq++;
  auto [it, _] = r.negotiations.emplace(std::string(key), std::move(fresh));
  return it->second;
}

Negotiation* find(Records& r, std::string_view key) {
  auto it = r.negotiations.find(key);
  return it == r.negotiations.end() ? nullptr : &it->second;
}

std::vector<Lane> normalised(std::vector<Lane> lanes) {
  std::sort(lanes.begin(), lanes.end());
  lanes.erase(std::unique(lanes.begin(), lanes.end()), lanes.end());
  return lanes;
}

// The lane a closing or declining step is about.
Lane report_lane(const Negotiation& n) {
  if (n.decided_lane) return *n.decided_lane;
  if (!n.offered_lanes.empty()) return *std::min_element(n.offered_lanes.begin(), n.offered_lanes.end());
  return Lane::ServerP2p;
}

std::string action_state(std::optional<GuidedAction> a) {
  return a ? "Some(" + std::string(action_variant(*a)) + ")" : std::string("None");
}

void log_step_transition(std::string_view key, Lane lane, std::optional<GuidedAction> from,
                         std::optional<GuidedAction> to, std::int64_t held_ms, std::string_view cause) {
  sm::log_transition_line("guided_step", key, lane_name(lane), "", action_state(from), action_state(to), held_ms,
                          cause);
}

std::string peer_answer_text(const std::optional<PeerAnswer>& a) {
  if (!a) return "None";
  switch (a->kind) {
    case PeerAnswer::Kind::AcceptedOn: return "AcceptedOn(" + std::string(lane_variant(a->lane)) + ")";
    case PeerAnswer::Kind::DeclinedPath: return "DeclinedPath";
    case PeerAnswer::Kind::DeclinedTransfer: return "DeclinedTransfer";
  }
  return "None";
}

std::string_view mechanism_variant(GuidedMechanism m) {
  switch (m) {
    case GuidedMechanism::Auto: return "Auto";
    case GuidedMechanism::SystemPrompt: return "SystemPrompt";
    case GuidedMechanism::DeepLink: return "DeepLink";
    case GuidedMechanism::Unassisted: return "Unassisted";
  }
  return "?";
}

bool same_step(const GuidedStep& a, const GuidedStep& b) {
  auto same_answer = [](const std::optional<PeerAnswer>& x, const std::optional<PeerAnswer>& y) {
    if (x.has_value() != y.has_value()) return false;
    if (!x) return true;
    return peer_answer_byte(*x) == peer_answer_byte(*y);
  };
  return a.lane == b.lane && a.action == b.action && a.mechanism == b.mechanism && a.grant == b.grant &&
         a.reason == b.reason && a.peer_name == b.peer_name && same_answer(a.peer_answer, b.peer_answer) &&
         a.alternatives == b.alternatives;
}

std::string lanes_text(const std::vector<Lane>& lanes) {
  std::string out = "[";
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    if (i) out += ", ";
    out += lane_variant(lanes[i]);
  }
  return out + "]";
}

}  // namespace

struct Registry::Table {
  Mutex<Records> records{"guidance registry lock"};
};

Registry::Registry() : table_(std::make_unique<Table>()) {}

Registry::~Registry() = default;

// Applies `change` to the tracked record of `key` under the lock.
template <class F>
auto Registry::with_tracked(std::string_view key, F&& change) {
  Crowded crowded;
  auto r = table_->records.lock();
  return change(track(*r, key, crowded));
}

std::optional<Lane> parse_lane_name(std::string_view text) {
  if (text == "lan-direct") return Lane::LanDirect;
  if (text == "peer-wifi") return Lane::PeerWifi;
  if (text == "server-p2p") return Lane::ServerP2p;
  return std::nullopt;
}

std::string_view lane_name(Lane lane) {
  switch (lane) {
    case Lane::LanDirect: return "lan-direct";
    case Lane::PeerWifi: return "peer-wifi";
    case Lane::ServerP2p: return "server-p2p";
  }
  return "?";
}

std::string_view lane_variant(Lane lane) {
  switch (lane) {
    case Lane::LanDirect: return "LanDirect";
    case Lane::PeerWifi: return "PeerWifi";
    case Lane::ServerP2p: return "ServerP2p";
  }
  return "?";
}

std::string_view action_variant(GuidedAction action) {
  switch (action) {
    case GuidedAction::Enable: return "Enable";
    case GuidedAction::Host: return "Host";
    case GuidedAction::Join: return "Join";
    case GuidedAction::SwitchTo: return "SwitchTo";
    case GuidedAction::Retry: return "Retry";
    case GuidedAction::Decline: return "Decline";
    case GuidedAction::ConsentInternet: return "ConsentInternet";
    case GuidedAction::Confirm: return "Confirm";
  }
  return "?";
}

std::optional<std::string> step_grant(GuidedAction action, const std::optional<std::string>& grant) {
  if (action != GuidedAction::Enable) return std::nullopt;
  return grant;
}

std::uint8_t peer_answer_byte(const PeerAnswer& answer) {
  switch (answer.kind) {
    case PeerAnswer::Kind::AcceptedOn: return static_cast<std::uint8_t>(answer.lane);
    case PeerAnswer::Kind::DeclinedPath: return kPeerDeclinedPath;
    case PeerAnswer::Kind::DeclinedTransfer: return kPeerDeclinedTransfer;
  }
  return kNone;
}

std::optional<PeerAnswer> peer_answer_of(std::uint8_t byte) {
  if (byte <= 2) return PeerAnswer{PeerAnswer::Kind::AcceptedOn, static_cast<Lane>(byte)};
  if (byte == kPeerDeclinedPath) return PeerAnswer{PeerAnswer::Kind::DeclinedPath, Lane::LanDirect};
  if (byte == kPeerDeclinedTransfer) return PeerAnswer{PeerAnswer::Kind::DeclinedTransfer, Lane::LanDirect};
  return std::nullopt;
}

void Registry::begin_negotiation(std::string_view key, std::optional<std::string> peer_label, StepSink sink) {
  std::shared_ptr<const StepSink> released;
  with_tracked(key, [&](Negotiation& n) {
    released = std::move(n.sink);
    n.sink = sink ? std::make_shared<const StepSink>(std::move(sink)) : nullptr;
    if (!n.peer_label && peer_label && !peer_label->empty()) n.peer_label = std::move(peer_label);
  });
}

std::shared_ptr<async_runtime::Notify> Registry::track_negotiation(std::string_view key) {
  return with_tracked(key, [](Negotiation& n) { return n.changed; });
}

void Registry::set_offered_lanes(std::string_view key, std::vector<Lane> lanes) {
  auto sorted = normalised(std::move(lanes));
  with_tracked(key, [&](Negotiation& n) { n.offered_lanes = std::move(sorted); });
}

void Registry::set_direct_link(std::string_view key, DirectLink kind) {
  with_tracked(key, [&](Negotiation& n) { n.direct_link = kind; });
}

void Registry::forget_reported_lanes(std::string_view key) {
  with_tracked(key, [](Negotiation& n) { n.reported_lanes.clear(); });
}

std::uint8_t Registry::decision_code(std::string_view key) {
  auto r = table_->records.lock();
  const Negotiation* n = find(*r, key);
  if (!n) return kNoNegotiation;
  if (n->is_declined()) return kDecisionDeclined;
  if (!n->decided_lane) return kNone;
  if (*n->decided_lane == Lane::ServerP2p && !n->internet_consent) return kDecisionNoConsent;
  return static_cast<std::uint8_t>(*n->decided_lane);
}

bool Registry::raise_step(Clock& clock, std::string_view key, GuidedStep step, std::string_view cause) {
  const std::int64_t now = clock.monotonic_ms();
  std::optional<GuidedAction> from;
  std::int64_t held_ms = 0;
  std::shared_ptr<const StepSink> sink;
  {
    Crowded crowded;
    auto r = table_->records.lock();
    Negotiation& n = track(*r, key, crowded);
    auto it = n.steps.find(step.lane);
    std::int64_t raised_at = now;
    if (it != n.steps.end()) {
      if (same_step(it->second.step, step)) return false;
      from = it->second.step.action;
      held_ms = sm::held_between(it->second.raised_at, now);
      if (it->second.step.action == step.action) raised_at = it->second.raised_at;
    }
    n.steps[step.lane] = PendingStep{step, raised_at};
    sink = n.sink;
  }
  if (from != step.action) log_step_transition(key, step.lane, from, step.action, from ? held_ms : 0, cause);
  if (!sink) return false;
  std::string alternatives = lanes_text(step.alternatives);
  log::info(log_targets::svc_sessions,
            {{"session", std::string(key.substr(0, 8))},
             {"lane", std::string(lane_variant(step.lane))},
             {"action", std::string(action_variant(step.action))},
             {"mechanism", std::string(mechanism_variant(step.mechanism))},
             {"peer_answer", peer_answer_text(step.peer_answer)},
             {"alternatives", alternatives}},
            "guided step raised");
  obs::metrics::increment(metric::kGuidanceStepsEmitted);
  (*sink)(std::string(key), step);
  return true;
}

void Registry::resolve_step(Clock& clock, std::string_view key, Lane lane, std::string_view cause) {
  const std::int64_t now = clock.monotonic_ms();
  std::optional<PendingStep> taken = with_tracked(key, [&](Negotiation& n) -> std::optional<PendingStep> {
    auto it = n.steps.find(lane);
    if (it == n.steps.end()) return std::nullopt;
    PendingStep p = std::move(it->second);
    n.steps.erase(it);
    return p;
  });
  if (taken) log_step_transition(key, lane, taken->step.action, std::nullopt, sm::held_between(taken->raised_at, now), cause);
}

void Registry::end_negotiation(Clock& clock, std::string_view key, bool quiet) {
  std::vector<Lane> open;
  std::optional<std::string> label;
  Lane lane = Lane::ServerP2p;
  {
    auto r = table_->records.lock();
    const Negotiation* n = find(*r, key);
    if (n && !n->steps.empty() && !n->is_declined()) {
      label = n->peer_label;
      lane = report_lane(*n);
      for (const auto& [l, _] : n->steps) open.push_back(l);
    }
  }
  if (!open.empty()) {
    for (Lane l : open) resolve_step(clock, key, l, "negotiation ended");
    if (!quiet) {
      GuidedStep final_step;
      final_step.lane = lane;
      final_step.action = GuidedAction::Decline;
      final_step.mechanism = GuidedMechanism::Unassisted;
      final_step.peer_name = label;
      raise_step(clock, key, std::move(final_step), "negotiation ended");
    }
  }
  forget_negotiation(key);
}

void Registry::forget_negotiation(std::string_view key) {
  std::optional<Negotiation> dropped;  // released after the lock
  auto r = table_->records.lock();
  if (auto it = r->negotiations.find(key); it != r->negotiations.end()) {
    dropped = std::move(it->second);
    r->negotiations.erase(it);
  }
}

void Registry::forget_all() {
  std::map<std::string, Negotiation, std::less<>> dropped;  // released after the lock
  auto r = table_->records.lock();
  dropped.swap(r->negotiations);
}

std::uint32_t Registry::next_switch_seq(std::string_view key) {
  return with_tracked(key, [](Negotiation& n) {
    if (n.switch_seq < std::numeric_limits<std::uint32_t>::max()) ++n.switch_seq;
    return n.switch_seq;
  });
}

void Registry::note_applied_switch(std::string_view key, std::uint32_t seq) {
  with_tracked(key, [&](Negotiation& n) { n.applied_switch_seq = seq; });
}

bool Registry::apply_peer_switch(std::string_view key, std::uint32_t seq, Lane lane) {
  auto changed = with_tracked(key, [&](Negotiation& n) -> std::shared_ptr<async_runtime::Notify> {
    if (n.applied_switch_seq >= seq) return nullptr;
    n.applied_switch_seq = seq;
    n.decided_lane = lane;
    return n.changed;
  });
  if (!changed) return false;
  changed->notify_all();
  obs::metrics::increment(metric::kGuidanceSwitchesApplied);
  return true;
}

Status Registry::choose_path(std::string_view key, Lane lane, bool consent_internet) {
  std::shared_ptr<async_runtime::Notify> changed;
  {
    auto r = table_->records.lock();
    Negotiation* n = find(*r, key);
    if (!n) return fail(ErrorKind::InvalidArgument, "no transfer {} is waiting on a path choice", key);
    if (!n->offered_lanes.empty() &&
        std::find(n->offered_lanes.begin(), n->offered_lanes.end(), lane) == n->offered_lanes.end())
      return fail(ErrorKind::InvalidArgument, "path {} is not one this pair can use for transfer {}",
                  lane_variant(lane), key);
    // The same pick again without consent is not news to anyone.
    if (n->decided_lane == lane && !consent_internet) return {};
    n->decided_lane = lane;
    if (consent_internet) n->internet_consent = true;
    n->heal_attempts = 0;
    changed = n->changed;
  }
  changed->notify_all();
  log::info(log_targets::svc_sessions,
            {{"session", std::string(key.substr(0, 8))},
             {"path", std::string(lane_name(lane))},
             {"consent_internet", consent_internet ? "true" : "false"}},
            "the user picked a transfer path");
  return {};
}

bool Registry::decline_transfer(Clock& clock, std::string_view key) {
  std::shared_ptr<async_runtime::Notify> changed;
  GuidedStep step;
  {
    auto r = table_->records.lock();
    Negotiation* n = find(*r, key);
    if (!n) return false;
    n->declined = DeclineSide::Local;
    changed = n->changed;
    step.lane = report_lane(*n);
    step.peer_name = n->peer_label;
  }
  changed->notify_all();
  obs::metrics::increment(metric::kGuidanceDeclines);
  step.action = GuidedAction::Decline;
  step.mechanism = GuidedMechanism::Unassisted;
  raise_step(clock, key, std::move(step), "user declined");
  return true;
}

Status Registry::request_retry(std::string_view key) {
  std::shared_ptr<async_runtime::Notify> changed;
  {
    auto r = table_->records.lock();
    Negotiation* n = find(*r, key);
    if (!n) return fail(ErrorKind::InvalidArgument, "no transfer {} is waiting on a path choice", key);
    // A reported lane is what a held peer session leaves here.
    if (n->reported_lanes.empty())
      return fail(ErrorKind::InvalidArgument, "transfer {} cannot resume: the peer's session is gone", key);
    n->retry_requested = true;
    n->heal_attempts = 0;
    changed = n->changed;
  }
  changed->notify_all();
  return {};
}

std::uint8_t Registry::answer_of(std::string_view key) {
  auto r = table_->records.lock();
  const Negotiation* n = find(*r, key);
  if (!n) return kNoNegotiation;
  return n->decided_lane ? static_cast<std::uint8_t>(*n->decided_lane) : kNone;
}

std::optional<PeerView> Registry::peer_view(std::string_view key) {
  auto r = table_->records.lock();
  const Negotiation* n = find(*r, key);
  if (!n) return std::nullopt;
  return PeerView{n->peer_label, n->internet_consent, n->sink != nullptr, n->declined};
}

std::uint8_t Registry::take_answer(std::string_view key) {
  return with_tracked(key, [](Negotiation& n) {
    std::uint8_t old = n.decided_lane ? static_cast<std::uint8_t>(*n.decided_lane) : kNone;
    n.decided_lane.reset();
    return old;
  });
}

void Registry::set_answer(std::string_view key, std::uint8_t answer) {
  with_tracked(key, [&](Negotiation& n) {
    if (answer <= 2) {
      n.decided_lane = static_cast<Lane>(answer);
    } else {
      n.decided_lane.reset();
    }
  });
}

bool Registry::question_open(std::string_view key) {
  auto r = table_->records.lock();
  const Negotiation* n = find(*r, key);
  return n && !n->decided_lane && !n->is_declined();
}

std::uint8_t Registry::consent_answer(std::string_view key, const std::vector<Lane>& allowed) {
  auto r = table_->records.lock();
  const Negotiation* n = find(*r, key);
  if (!n) return kNoNegotiation;
  auto is_allowed = [&](Lane l) { return std::find(allowed.begin(), allowed.end(), l) != allowed.end(); };
  if (n->internet_consent) {
    if (n->decided_lane && is_allowed(*n->decided_lane)) return static_cast<std::uint8_t>(*n->decided_lane);
    return static_cast<std::uint8_t>(Lane::ServerP2p);
  }
  if (n->decided_lane && *n->decided_lane != Lane::ServerP2p && is_allowed(*n->decided_lane))
    return static_cast<std::uint8_t>(*n->decided_lane);
  return kNone;
}

void Registry::record_peer_answer(Clock& clock, std::string_view key, PeerAnswer answer) {
  bool raise = true;
  std::shared_ptr<async_runtime::Notify> changed;
  GuidedStep step;
  with_tracked(key, [&](Negotiation& n) {
    n.peer_answer = peer_answer_byte(answer);
    if (answer.kind == PeerAnswer::Kind::AcceptedOn) {
      raise = n.decided_lane != answer.lane;
      n.decided_lane = answer.lane;
    } else if (answer.kind == PeerAnswer::Kind::DeclinedTransfer) {
      n.declined = DeclineSide::Peer;
    }
    changed = n.changed;
    step.lane = report_lane(n);
    step.peer_name = n.peer_label;
  });
  changed->notify_all();
  if (answer.kind == PeerAnswer::Kind::DeclinedTransfer) obs::metrics::increment(metric::kGuidanceDeclines);
  if (!raise) return;
  step.action = answer.kind == PeerAnswer::Kind::DeclinedTransfer ? GuidedAction::Decline : GuidedAction::SwitchTo;
  step.mechanism = GuidedMechanism::Unassisted;
  step.peer_answer = answer;
  raise_step(clock, key, std::move(step), "peer answer");
}

void Registry::note_mirror_event(std::string_view key, std::uint8_t code) {
  with_tracked(key, [&](Negotiation& n) {
    if (std::find(n.notified.begin(), n.notified.end(), code) == n.notified.end()) n.notified.push_back(code);
  });
}

std::vector<std::uint8_t> Registry::notified_codes(std::string_view key) {
  auto r = table_->records.lock();
  const Negotiation* n = find(*r, key);
  return n ? n->notified : std::vector<std::uint8_t>{};
}

void Registry::note_reported_lane(std::string_view key, Lane lane, std::string_view label) {
  const bool added = with_tracked(key, [&](Negotiation& n) {
    if (std::find(n.reported_lanes.begin(), n.reported_lanes.end(), lane) != n.reported_lanes.end()) return false;
    n.reported_lanes.push_back(lane);
    return true;
  });
  if (added)
    log::debug(log_targets::svc_sessions,
               {{"session", std::string(key.substr(0, 8))}, {"lane", std::string(lane_name(lane))}},
               "negotiation lane reported: {}", label);
}

void Registry::note_heal_attempt(std::string_view key) {
  with_tracked(key, [](Negotiation& n) {
    if (n.heal_attempts < std::numeric_limits<std::uint32_t>::max()) ++n.heal_attempts;
  });
  obs::metrics::increment(metric::kGuidanceHealAttempts);
}

void Registry::set_control_lanes(std::string_view key, std::vector<std::uint8_t> classes) {
  with_tracked(key, [&](Negotiation& n) { n.control_lanes = std::move(classes); });
}

void Registry::clear_control_lanes(std::string_view key) {
  with_tracked(key, [](Negotiation& n) { n.control_lanes.clear(); });
}

std::optional<std::vector<std::uint8_t>> Registry::control_lanes(std::string_view key) {
  auto r = table_->records.lock();
  const Negotiation* n = find(*r, key);
  if (!n) return std::nullopt;
  return n->control_lanes;
}

SendDecision Registry::take_send_decision(std::string_view key) {
  return with_tracked(key, [](Negotiation& n) {
    SendDecision d;
    if (n.is_declined()) {
      d.declined = n.declined;
    } else if (std::exchange(n.retry_requested, false)) {
      d.retry_requested = true;
    } else {
      d.answer = std::exchange(n.decided_lane, std::nullopt);
    }
    return d;
  });
}

std::optional<NegotiationView> Registry::view(std::string_view key) {
  auto r = table_->records.lock();
  const Negotiation* n = find(*r, key);
  if (!n) return std::nullopt;
  NegotiationView v;
  v.offered_lanes = n->offered_lanes;
  v.reported_lanes = n->reported_lanes;
  v.peer_label = n->peer_label;
  for (const auto& [l, _] : n->steps) v.pending_step_lanes.push_back(l);
  v.has_sink = n->sink != nullptr;
  v.created_seq = n->created_seq;
  v.heal_attempts = n->heal_attempts;
  v.switch_seq = n->switch_seq;
  v.applied_switch_seq = n->applied_switch_seq;
  v.internet_consent = n->internet_consent;
  v.retry_requested = n->retry_requested;
  v.declined = n->declined;
  v.direct_link = n->direct_link;
  v.decided_lane = n->decided_lane;
  v.peer_answer = n->peer_answer;
  return v;
}

void Registry::record_active_wire(std::string_view key, ControlWireKind kind) {
  with_tracked(key, [&](Negotiation& n) { n.active_wire = kind; });
}

std::optional<ControlWireKind> Registry::recorded_active_wire(std::string_view key) {
  auto r = table_->records.lock();
  const Negotiation* n = find(*r, key);
  if (!n) return std::nullopt;
  return n->active_wire;
}

std::size_t Registry::tracked_negotiations() { return table_->records.lock()->negotiations.size(); }

}  // namespace pn::guidance
