/*
 * Translates between the sender's plain lane codes and step names and the guidance registry's
 * typed entries. No negotiation state is kept here: calls look the session up in the shared
 * registry by id, so an answer written there is what a later snapshot or take_decision reads. For
 * an id without a view, heal_count, snapshot and internet_consent answer zero, nothing and false.
 */
#include "services/sessions/sender/registry_guidance.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "services/sessions/guidance/service/switch.hpp"
#include "services/sessions/guidance/state.hpp"

namespace pn::sessions {

namespace {

std::optional<Lane> lane_of(std::uint8_t code) {
  // Refuses codes above ServerP2p before the cast, so a stray byte never becomes a Lane beyond
  // that value.
  if (code > static_cast<std::uint8_t>(Lane::ServerP2p)) return std::nullopt;
  return static_cast<Lane>(code);
}

}  // namespace

std::uint32_t RegistryGuidance::heal_count(const std::string& id) {
  auto v = registry_->view(id);
  return v ? v->heal_attempts : 0;
}

void RegistryGuidance::add_heal(const std::string& id) { registry_->note_heal_attempt(id); }

std::optional<NegotiationSnapshot> RegistryGuidance::snapshot(const std::string& id) {
  auto v = registry_->view(id);
  if (!v) return std::nullopt;
  return NegotiationSnapshot{v->decided_lane.has_value(), v->declined != guidance::DeclineSide::None,
                             v->retry_requested};
}

std::shared_ptr<async_runtime::Notify> RegistryGuidance::track(const std::string& id) {
  return registry_->track_negotiation(id);
}

NegotiationDecision RegistryGuidance::take_decision(const std::string& id) {
  const auto taken = registry_->take_send_decision(id);
  NegotiationDecision d;
  // At most one field is set, a decline before a retry and a retry before an answer: with both a
  // decline and a picked lane recorded, only declined_by is filled.
  if (taken.declined != guidance::DeclineSide::None) {
    d.declined_by = static_cast<std::uint8_t>(taken.declined);
  } else if (taken.retry_requested) {
    d.switch_requested = true;
  } else if (taken.answer) {
    d.answer_lane = static_cast<std::uint8_t>(*taken.answer);
  }
  return d;
}

bool RegistryGuidance::raise_step(const std::string& id, std::string_view step, bool peer_side) {
  auto v = registry_->view(id);
  GuidedStep s;
  s.mechanism = GuidedMechanism::Unassisted;
  s.reason = std::string(step);
  if (v) s.peer_name = v->peer_label;
  if (step == "control rehome") {
    s.lane = Lane::ServerP2p;
    s.action = GuidedAction::ConsentInternet;
  } else {
    // The lane the wait is about: the pick when there is one, else the best on offer.
    const std::vector<Lane> offered = v ? v->offered_lanes : std::vector<Lane>{};
    // With no pick and three offers, the step names the first and lists the other two as
    // alternatives; with neither pick nor offers, as for an id without a view, it names LanDirect
    // and lists none.
    s.lane = v && v->decided_lane ? *v->decided_lane : offered.empty() ? Lane::LanDirect : offered.front();
    s.action = GuidedAction::Retry;
    for (Lane l : offered)
      if (l != s.lane) s.alternatives.push_back(l);
    // Whether the peer or this device holds the transfer up.
    s.reason = fmt::format("{}: {}", step, peer_side ? "peer" : "this-device");
  }
  return registry_->raise_step(*clock_, id, std::move(s), step);
}

void RegistryGuidance::record_offer_set(const std::string& id, std::vector<std::uint8_t> lanes, bool empty_control) {
  std::vector<Lane> offered;
  for (auto code : lanes)
    if (auto l = lane_of(code)) offered.push_back(*l);
  // The held send is what the page's retry asks to try again; a path switch
  // that finds no live control wire forgets it.
  for (Lane l : offered) registry_->note_reported_lane(id, l, "held while blocked");
  // The list is moved away here, so the loop that notes each lane has to run first. Codes lane_of
  // refused are already left out.
  registry_->set_offered_lanes(id, std::move(offered));
  if (empty_control) registry_->clear_control_lanes(id);
}

// An asio awaitable starts only when awaited and id is a reference, so the caller's string has to
// live until then; the request takes its own copy before the send is awaited.
boost::asio::awaitable<bool> RegistryGuidance::send_path_switch(const std::string& id, std::uint8_t lane,
                                                                ControlTransportHandle wire) {
  auto picked = lane_of(lane);
  if (!picked) co_return false;
  guidance::PathSwitchRequest request;
  if (auto v = registry_->view(id))
    for (Lane l : v->offered_lanes) request.offers.emplace_back(guidance::lane_name(l));
  request.session_id = id;
  request.wire = std::move(wire);
  request.lane = *picked;
  request.reason = guidance::SwitchReason::UserChoice;
  auto sending = guidance::send_path_switch(registry_, std::move(request));
  co_return co_await std::move(sending);
}

std::optional<std::vector<std::uint8_t>> RegistryGuidance::control_lanes(const std::string& id) {
  return registry_->control_lanes(id);
}

bool RegistryGuidance::internet_consent(const std::string& id) {
  auto v = registry_->peer_view(id);
  return v && v->internet_consent;
}

std::uint8_t RegistryGuidance::decision_mark(const std::string& id) {
  const std::uint8_t code = registry_->decision_code(id);
  // The registry's no-negotiation code becomes 2 for the sender; other codes pass through
  // unchanged.
  return code == guidance::kNoNegotiation ? 2 : code;
}

void RegistryGuidance::end_negotiation(const std::string& id, bool) { registry_->end_negotiation(*clock_, id, true); }

}  // namespace pn::sessions
