/*
 * Answers a peer that asks to move a session to another lane, and applies the switches a peer
 * sends. For an ask, answer works out the lanes both sides can use, raises a step for the user
 * through the registry, waits for the decision until the caller's deadline and turns the decision
 * code into a path switch. The registry holds the state of each negotiation, and its notifier
 * wakes the waiting coroutine. An inbound switch skips the waiting: once its number is accepted,
 * only a step is raised.
 */
#include "services/sessions/guidance/service/path_ask.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "obs/log/log.hpp"
#include "platform/peer_wifi/capabilities.hpp"
#include "services/peer_wifi/lanes.hpp"
#include "services/sessions/guidance/service/pick.hpp"
#include "services/sessions/guidance/service/switch.hpp"

namespace pn::guidance::path_ask {
namespace {

constexpr std::string_view kNearby = "pn::svc::nearby";
constexpr std::string_view kSessions = "pn::svc::sessions";

// Text shorter than `n` comes back whole.
std::string cut(std::string_view text, std::size_t n) { return std::string(text.substr(0, n)); }

// Converts by number, so the two enums must keep the same numbering.
GuidedMechanism mechanism_of(peer_wifi::Assist a) { return static_cast<GuidedMechanism>(static_cast<std::uint8_t>(a)); }

GuidedAction link_action(DirectLink kind) {
  switch (kind) {
    case DirectLink::Host: return GuidedAction::Host;
    case DirectLink::Join: return GuidedAction::Join;
    case DirectLink::Awdl: return GuidedAction::SwitchTo;
  }
  // Reached only by a value outside the three enumerators, which is possible because answer casts
  // the link from a number.
  return GuidedAction::SwitchTo;
}

// Waits for the notifier after `ticket` or the budget, the notification winning a tie.
boost::asio::awaitable<bool> notified_within(std::shared_ptr<async_runtime::Notify> changed,
                                             async_runtime::Notify::Ticket ticket, std::shared_ptr<Clock> clock,
                                             std::chrono::milliseconds budget) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Catches a notification that came between arming the ticket and this call; with no budget left,
  // this and the last check are all that happens.
  if (changed->fired_since(ticket)) co_return true;
  if (budget.count() > 0) {
    auto race = changed->wait(ticket) || clock->sleep_for(budget);
    (void)co_await std::move(race);
  }
  // The ticket is asked again instead of looking at which side of the race finished, so a
  // notification that arrives together with the timer still counts.
  co_return changed->fired_since(ticket);
}

// The result of the send is dropped: true means that the ask has been dealt with.
boost::asio::awaitable<bool> refuse(PathAskContext& ctx, std::string_view session) {
  PathSwitchRequest refusal{{}, std::nullopt, std::string(session), ctx.wire, Lane::ServerP2p,
                            SwitchReason::PeerDeclined};
  (void)co_await send_path_switch(ctx.registry, std::move(refusal));
  co_return true;
}

}  // namespace

// The deadline is an absolute monotonic time. Armed at 5,000 ms it stands at 125,000 ms, and a
// second call at 60,000 ms leaves it there, so repeated asks cannot stretch the wait.
void hold_negotiation_clock(Clock& clock, NegotiationClock& nc, std::string_view session_id) {
  if (nc.deadline_ms) return;
  nc.deadline_ms = clock.monotonic_ms() + kNegotiationBudget.count();
  // The logged 120 is written out by hand and must follow kNegotiationBudget.
  log::info(kNearby, {{"session", cut(session_id, 12)}, {"budget_s", "120"}},
            "the peer is asking its user which path to take — holding the negotiation clock");
}

namespace {

// The coroutine owns the context through `owned`, which keeps `ctx`, `clock` and `registry` valid
// across each suspension.
boost::asio::awaitable<bool> answer(std::shared_ptr<PathAskContext> owned) {
  PathAskContext& ctx = *owned;
  Clock& clock = *ctx.clock;
  Registry& registry = *ctx.registry;
  const std::string session = ctx.session_id;
  const std::optional<Lane> asked = parse_lane_name(ctx.ask.path);
  if (!asked) {
    log::debug(kNearby, {{"session", cut(session, 12)}, {"path", ctx.ask.path}},
               "path ask names a lane this build does not know — refusing it");
    // An unknown name has no Lane to send back, so the refusal names server-p2p.
    co_await refuse(ctx, session);
    registry.end_negotiation(clock, session, true);
    co_return true;
  }
  // Never read again: it is held so that the row stays armed until this coroutine returns.
  std::shared_ptr<void> row = ctx.arm_session_row ? ctx.arm_session_row() : nullptr;
  registry.begin_negotiation(session, ctx.peer_label, ctx.sink);

  const control::PeerWifiCapsAdv local = platform::peer_wifi::advertised_capabilities();
  const std::optional<peer_wifi::LaneAvailability> blocker = peer_wifi::lane_availability(local);
  // A peer that sent no capabilities is treated as having none.
  const control::PeerWifiCapsAdv peer = ctx.ask.caps.value_or(platform::peer_wifi::empty_capabilities());

  std::vector<Lane> peer_lanes;
  // Offers with unknown names are skipped, so one unfamiliar lane does not spoil the rest of the
  // ask.
  for (const auto& text : ctx.ask.offers)
    if (auto l = parse_lane_name(text)) peer_lanes.push_back(*l);
  std::sort(peer_lanes.begin(), peer_lanes.end());
  peer_lanes.erase(std::unique(peer_lanes.begin(), peer_lanes.end()), peer_lanes.end());
  auto peer_offers = [&](Lane l) { return std::find(peer_lanes.begin(), peer_lanes.end(), l) != peer_lanes.end(); };

  const std::vector<Lane> feasible =
      feasible_lanes(local, peer, ctx.local_id, ctx.peer_id, peer_offers(Lane::LanDirect), peer_offers(Lane::ServerP2p));
  const peer_wifi::LaneElection election = peer_wifi::elect_lane(local, peer, ctx.local_id, ctx.peer_id);
  std::optional<DirectLink> link;
  if (const auto* e = std::get_if<peer_wifi::Elected>(&election))
    link = static_cast<DirectLink>(static_cast<std::uint8_t>(e->lane));

  // Keeps the feasible lanes the peer also offered, then adds the asked one even if it is not
  // feasible, since the step is about it. If LanDirect and PeerWifi are feasible, the peer offers
  // only LanDirect and asks for PeerWifi, both end up in the list. Sorting first lets unique
  // remove a repeated lane.
  std::vector<Lane> offered;
  for (Lane l : feasible)
    if (peer_offers(l)) offered.push_back(l);
  offered.push_back(*asked);
  std::sort(offered.begin(), offered.end());
  offered.erase(std::unique(offered.begin(), offered.end()), offered.end());
  registry.set_offered_lanes(session, offered);
  if (link) registry.set_direct_link(session, *link);

  const std::optional<PeerView> seen = registry.peer_view(session);
  // With no view of the session, consent counts as not given.
  const bool consent = seen && seen->internet_consent;

  GuidedStep step;
  step.lane = *asked;
  step.action = GuidedAction::SwitchTo;
  step.mechanism = GuidedMechanism::Unassisted;
  // A local blocker takes priority over an elected link: the user has to enable peer Wi-Fi before
  // hosting or joining makes sense.
  if (*asked == Lane::PeerWifi && blocker) {
    step.action = GuidedAction::Enable;
    step.mechanism = mechanism_of(blocker->assist);
    step.reason = blocker->reason;
  } else if (*asked == Lane::PeerWifi && link) {
    step.action = link_action(*link);
  }
  if (*asked == Lane::ServerP2p && !consent) step.action = GuidedAction::ConsentInternet;
  // The registered adapter offers no grant text of its own.
  step.grant = step_grant(step.action, std::nullopt);
  for (Lane l : offered)
    if (l != *asked) step.alternatives.push_back(l);
  step.peer_name = seen ? seen->peer_name : std::nullopt;
  registry.raise_step(clock, session, std::move(step), "peer path ask");

  // A deadline already past gives 0, not a negative wait.
  const std::int64_t left = std::max<std::int64_t>(0, ctx.deadline_ms - clock.monotonic_ms());
  auto changed = registry.track_negotiation(session);
  // The ticket is armed before the decision is read. The other way round, a decision landing
  // between the two would go unnoticed and the wait would run to the deadline.
  const auto ticket = changed->arm();
  std::uint8_t outcome = registry.decision_code(session);
  // Codes 0 to 2 are the number of the lane chosen, those above 2 up to kDecisionDeclined are
  // refusals, and anything higher means no decision yet.
  if (outcome > kDecisionDeclined) {
    const bool woke = co_await notified_within(changed, ticket, ctx.clock, std::chrono::milliseconds(left));
    if (!woke) {
      log::warn(kSessions, {{"session", cut(session, 8)}, {"budget_s", std::to_string(left / 1000)}},
                "nobody answered the peer's path ask");
      outcome = kNobodyDecided;
    } else {
      outcome = registry.decision_code(session);
      // Being woken is no proof of a decision, so both undecided codes are folded into the one for
      // nobody deciding.
      if (outcome == kNoNegotiation || outcome == kNone) outcome = kNobodyDecided;
    }
  }
  registry.end_negotiation(clock, session, outcome <= 2);

  // The negotiation has been ended by now, but the peer is sent nothing.
  if (outcome > kDecisionDeclined) co_return false;
  // Starts as a yes to the asked lane. A choice replaces the lane, so code 1 answers with lane
  // number 1; a refusal keeps the asked lane and replaces the reason.
  PathSwitchRequest reply{{}, std::nullopt, session, ctx.wire, *asked, SwitchReason::UserChoice};
  if (outcome <= 2) {
    // The capabilities go out before the switch, so that the peer has them, and any adoption
    // token, when it acts on the lane. An advert with nothing in it is not sent.
    control::PeerWifiCapsAdv caps = platform::peer_wifi::local_capabilities();
    caps.awdl_token = ctx.adoption_token;
    if (caps != platform::peer_wifi::empty_capabilities()) {
      ControlMessage advert(caps);
      (void)co_await ctx.wire->send(advert);
    }
    reply.lane = static_cast<Lane>(outcome);
  } else {
    reply.reason = outcome == kDecisionNoConsent ? SwitchReason::PeerDeclined : SwitchReason::TransferDeclined;
  }
  (void)co_await send_path_switch(ctx.registry, std::move(reply));
  co_return true;
}

}  // namespace

// Moves the context to the heap before the coroutine is created, so the caller's object need not
// outlive the call.
boost::asio::awaitable<bool> answer_path_ask(PathAskContext context) {
  return answer(std::make_shared<PathAskContext>(std::move(context)));
}

boost::asio::awaitable<bool> refuse_webrtc_offer(std::shared_ptr<Registry> registry, std::string session_id,
                                                ControlTransportHandle wire) {
  log::info(kNearby, {{"session", cut(session_id, 12)}},
            "a webrtc-offer came but this receiver has no WebRTC transport — refusing server-p2p");
  PathSwitchRequest refusal{{}, std::nullopt, std::move(session_id), std::move(wire), Lane::ServerP2p,
                            SwitchReason::PeerDeclined};
  // Unlike the refusal inside answer, this reports whether the send worked.
  co_return co_await send_path_switch(std::move(registry), std::move(refusal));
}

// The sink is handed over before any check. An unknown lane name returns before apply_peer_switch,
// so its number is not offered to the registry. If 4 was the last number applied, 3 and 4 are
// ignored and 5 goes through.
bool apply_inbound_switch(Registry& registry, Clock& clock, const std::string& session_id, const control::PathSwitch& sw,
                          StepSink sink) {
  registry.begin_negotiation(session_id, std::nullopt, std::move(sink));
  auto lane = parse_lane_name(sw.path);
  if (!lane) return false;
  if (!registry.apply_peer_switch(session_id, sw.seq, *lane)) {
    log::debug(kSessions, {{"session", session_id.substr(0, 8)}, {"seq", std::to_string(sw.seq)}},
               "a path-switch numbered at or below the last one applied is stale; ignored");
    return false;
  }
  raise_inbound_switch_step(registry, clock, session_id, *lane);
  return true;
}

// A peer's switch is shown as its acceptance of that lane. Without a view there is no name,
// consent or direct link, so server-p2p asks for internet consent and peer Wi-Fi falls back to a
// plain switch.
bool raise_inbound_switch_step(Registry& registry, Clock& clock, std::string_view session_id, Lane lane) {
  const std::optional<NegotiationView> v = registry.view(session_id);
  GuidedStep step;
  step.lane = lane;
  step.peer_answer = PeerAnswer{PeerAnswer::Kind::AcceptedOn, lane};
  step.mechanism = GuidedMechanism::Unassisted;
  step.peer_name = v ? v->peer_label : std::nullopt;
  const bool consent = v && v->internet_consent;
  if (lane == Lane::ServerP2p && !consent) {
    step.action = GuidedAction::ConsentInternet;
  } else if (lane == Lane::PeerWifi && v && v->direct_link) {
    step.action = link_action(*v->direct_link);
  } else {
    step.action = GuidedAction::SwitchTo;
  }
  return registry.raise_step(clock, session_id, std::move(step), "inbound switch");
}

}  // namespace pn::guidance::path_ask
