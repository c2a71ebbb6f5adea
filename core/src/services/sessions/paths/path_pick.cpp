/*
 * Narrows a send's offered lanes to what this user and the receiver accept. pick_owned runs the
 * stages in order: record the offer, ask for a path, ask for internet consent, tell the receiver,
 * settle on a lane, then ask for direct Wi-Fi consent. The stages share one Pick, whose offer,
 * peer capabilities and role change along the way, while user answers live in the guidance
 * registry under the session key. An answer of 0 to 2 is a Lane value; anything larger means no
 * answer yet. The result carries how the pick ended and the offer as it then stands.
 */
#include "services/sessions/paths/path_pick.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <variant>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/sessions/guidance/service/switch.hpp"
#include "services/sessions/timeouts.hpp"

namespace pn::paths {
namespace {

namespace asio = boost::asio;
using guidance::DeclineSide;
using End = PickResult::End;

std::string short_key(const std::string& key) { return key.substr(0, 8); }

bool has(const std::vector<Lane>& lanes, Lane lane) { return std::find(lanes.begin(), lanes.end(), lane) != lanes.end(); }

// Rank is the enum order, so the lowest Lane value wins. Reordering Lane would change the default
// here, the fallback after refused internet and the meaning of stored answers.
std::optional<Lane> ranked_default(const std::vector<Lane>& lanes) {
  if (lanes.empty()) return std::nullopt;
  return *std::min_element(lanes.begin(), lanes.end());
}

// A blocked election still names a lane, so the role is known even when the link cannot open yet;
// other election results have none.
std::optional<peer_wifi::ElectedLane> role_of(const peer_wifi::LaneElection& e) {
  if (const auto* el = std::get_if<peer_wifi::Elected>(&e)) return el->lane;
  if (const auto* b = std::get_if<peer_wifi::Blocked>(&e)) return b->lane;
  return std::nullopt;
}

// Only Host and Join have an action of their own. Awdl and a missing role both become a plain
// SwitchTo.
GuidedAction role_action(std::optional<peer_wifi::ElectedLane> role) {
  if (!role) return GuidedAction::SwitchTo;
  switch (*role) {
    case peer_wifi::ElectedLane::Host: return GuidedAction::Host;
    case peer_wifi::ElectedLane::Join: return GuidedAction::Join;
    case peer_wifi::ElectedLane::Awdl: return GuidedAction::SwitchTo;
  }
  return GuidedAction::SwitchTo;
}

// What a consent stage ends with.
struct Stage {
  enum class Kind : std::uint8_t { Lane, NoLane, Declined, NoConsent };
  Kind kind = Kind::NoLane;
  Lane lane = Lane::LanDirect;
  DeclineSide side = DeclineSide::None;
};

// Working state of one pick. The helper coroutines take it by reference and are awaited inside
// pick_owned, whose frame holds it.
struct Pick {
  PickInput in;
  std::optional<peer_wifi::ElectedLane> role;

  GuidedStep step(Lane lane, GuidedAction action, GuidedMechanism mechanism = GuidedMechanism::Unassisted) const {
    GuidedStep s;
    s.lane = lane;
    s.action = action;
    s.mechanism = mechanism;
    if (auto v = in.guidance->peer_view(in.key)) s.peer_name = v->peer_name;
    return s;
  }

  void raise(GuidedStep s, std::string_view label) { in.guidance->raise_step(*in.clock, in.key, std::move(s), label); }

  // Reads the local capabilities again when a supplier exists, because the user may have changed
  // Wi-Fi settings during a prompt. The peer's side may also have been refreshed by tell_receiver.
  peer_wifi::LaneElection reelect() {
    control::PeerWifiCapsAdv local = in.fresh_local_caps ? in.fresh_local_caps() : in.local_caps;
    return peer_wifi::elect_lane(local, in.peer_caps, in.local_id, in.peer_id);
  }

  // Adds the time spent on a prompt to a shared nanosecond counter: 1500 ms adds 1,500,000,000.
  // The sum stops at the maximum instead of wrapping, and a failed exchange reloads `cur`, so the
  // next round adds to the latest value.
  void add_prompt_wait(std::int64_t waited_ms) {
    if (!in.prompt_wait_ns || waited_ms <= 0) return;
    const std::uint64_t add = static_cast<std::uint64_t>(waited_ms) * 1'000'000u;
    std::uint64_t cur = in.prompt_wait_ns->load();
    std::uint64_t next;
    do {
      next = cur > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max()
                                                                    : cur + add;
    } while (!in.prompt_wait_ns->compare_exchange_weak(cur, next));
  }
};

// Best effort: an unsealed wire or a failed send is only logged, and the question to the user goes
// ahead either way.
asio::awaitable<void> send_hold(Pick& p) {
  if (!p.in.wire->is_sealed()) {
    log::debug(log_targets::svc_sessions, {{"session", short_key(p.in.key)}},
               "path hold not sent: control wire is not sealed");
    co_return;
  }
  ControlMessage hold(control::PathHold{p.in.key});
  if (Status sent = co_await p.in.wire->send(hold); !sent)
    log::debug(log_targets::svc_sessions, {{"session", short_key(p.in.key)}},
               "path hold not delivered: no live control wire");
}

// Waits up to `limit` for an answer (or a decline); true when one is there.
asio::awaitable<bool> wait_for_answer(Pick& p, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // A decline also settles the wait, so callers that get true must still check which of the two
  // happened.
  auto settled = [&] {
    if (p.in.guidance->answer_of(p.in.key) <= 2) return true;
    auto v = p.in.guidance->peer_view(p.in.key);
    return v && v->declined != DeclineSide::None;
  };
  const std::int64_t until = p.in.clock->monotonic_ms() + limit.count();
  // The round limit bounds the loop if the notifier keeps firing without settling anything; the
  // state at that point then decides.
  for (int rounds = 0; rounds < 1000; ++rounds) {
    auto changed = p.in.guidance->track_negotiation(p.in.key);
    // The ticket is armed before the state is checked. In the reverse order, an answer arriving
    // between the check and the wait would be missed until the timer ran out.
    const auto ticket = changed->arm();
    if (settled()) co_return true;
    const std::int64_t left = until - p.in.clock->monotonic_ms();
    if (left <= 0) co_return false;
    auto race = changed->wait(ticket) || p.in.clock->sleep_for(std::chrono::milliseconds(left));
    auto first = co_await std::move(race);
    // The timer ends the wait only if nothing fired since the ticket; otherwise another round
    // looks at the new state first.
    if (first.index() == 1 && !changed->fired_since(ticket)) co_return settled();
  }
  co_return settled();
}

// Internet consent over the pick (or the ranked default without one).
asio::awaitable<Stage> consent_stage(Pick& p, std::optional<Lane> pick) {
  auto v = p.in.guidance->peer_view(p.in.key);
  // A decline already on record wins over a pick and over any question.
  if (v && v->declined != DeclineSide::None) co_return Stage{Stage::Kind::Declined, {}, v->declined};
  const std::optional<Lane> examined = pick ? pick : ranked_default(p.in.offer);
  // The question is needed only when the lane is ServerP2p, the negotiation is followed and
  // consent is not yet given. Otherwise a pick passes through unchanged, and without a pick NoLane
  // leaves the offer as it is.
  if (!examined || *examined != Lane::ServerP2p || !v || !v->followed || v->internet_consent) {
    if (pick) co_return Stage{Stage::Kind::Lane, *pick};
    co_return Stage{Stage::Kind::NoLane};
  }
  co_await send_hold(p);
  p.raise(p.step(Lane::ServerP2p, GuidedAction::ConsentInternet), "internet consent");
  // An answer already in the registry skips the wait, and then nothing is added to the prompt
  // time.
  if (p.in.guidance->answer_of(p.in.key) > 2) {
    const std::int64_t started = p.in.clock->monotonic_ms();
    const bool answered = co_await wait_for_answer(p, kQuestionLimit);
    p.add_prompt_wait(p.in.clock->monotonic_ms() - started);
    if (!answered)
      log::warn(log_targets::svc_sessions, {{"session", short_key(p.in.key)}},
                "nobody answered the internet-consent question — the send does not start on it");
  }
  // Reached after a timeout too, so the registry decides and not the wait's result. The lane it
  // returns is used as it comes and need not be ServerP2p.
  const std::uint8_t c = p.in.guidance->consent_answer(p.in.key, p.in.offer);
  if (c <= 2) co_return Stage{Stage::Kind::Lane, static_cast<Lane>(c)};
  // Read again because the user may have declined the transfer while the question was open.
  v = p.in.guidance->peer_view(p.in.key);
  if (v && v->declined != DeclineSide::None) co_return Stage{Stage::Kind::Declined, {}, v->declined};
  std::optional<Lane> other;
  // Internet was not granted, so the best-ranked other lane is taken. With an offer of PeerWifi
  // and ServerP2p this gives PeerWifi; with ServerP2p alone nothing is left and the stage ends in
  // NoConsent.
  for (Lane l : p.in.offer)
    if (l != Lane::ServerP2p && (!other || l < *other)) other = l;
  if (!other) co_return Stage{Stage::Kind::NoConsent};
  // The stored answer must follow the replacement, or later reads would still see the earlier one.
  p.in.guidance->set_answer(p.in.key, static_cast<std::uint8_t>(*other));
  p.in.guidance->note_reported_lane(p.in.key, *other, "internet refused");
  p.raise(p.step(*other, *other == Lane::PeerWifi ? role_action(p.role) : GuidedAction::SwitchTo), "internet refused");
  co_return Stage{Stage::Kind::Lane, *other};
}

// Snapshots offer, peer capabilities and role as they are now, so changes to them have to come
// before this call.
Result<PickResult> ended(Pick& p, End end, DeclineSide side = DeclineSide::None) {
  return PickResult{end, side, p.in.offer, p.in.peer_caps, p.role};
}

// The step 3 run on what is left, narrowing the offer to its lane.
asio::awaitable<std::optional<Result<PickResult>>> settle_on_rest(Pick& p) {
  // Runs without a pick, so the consent check looks at the best-ranked lane left. An empty return
  // means the caller carries on; a value is the final result to hand back.
  Stage s = co_await consent_stage(p, std::nullopt);
  if (s.kind == Stage::Kind::Declined) co_return ended(p, End::Declined, s.side);
  if (s.kind == Stage::Kind::NoConsent) co_return ended(p, End::NoConsent);
  if (s.kind == Stage::Kind::Lane && has(p.in.offer, s.lane)) p.in.offer = {s.lane};
  co_return std::nullopt;
}

// Stands keeps this side's pick without the peer's agreement, Agreed carries the lane both accept,
// NoAgreement means the peer refused the lane only, and Declined ends the transfer.
struct Answer {
  enum class Kind : std::uint8_t { Stands, Agreed, NoAgreement, Declined };
  Kind kind = Kind::Stands;
  Lane lane = Lane::LanDirect;
  DeclineSide side = DeclineSide::None;
};

asio::awaitable<Answer> counter_offer(Pick& p, Lane mine, Lane theirs) {
  // The question gets the smaller of the time left to the decision deadline and kQuestionLimit,
  // and never a negative wait.
  const std::int64_t left = std::max<std::int64_t>(0, p.in.deadline_ms - p.in.clock->monotonic_ms());
  const auto limit = std::chrono::milliseconds(std::min<std::int64_t>(left, kQuestionLimit.count()));
  auto v = p.in.guidance->view(p.in.key);
  auto pv = p.in.guidance->peer_view(p.in.key);
  if (!v || !pv) co_return Answer{Answer::Kind::Stands, mine};
  if (v->declined != DeclineSide::None) co_return Answer{Answer::Kind::Declined, mine, v->declined};
  // A lane that was not in the recorded offer cannot be put to the user, so the own pick stands.
  if (!pv->followed || !has(v->offered_lanes, theirs)) co_return Answer{Answer::Kind::Stands, mine};
  // The earlier answer is taken out before asking. Each later exit that does not adopt the peer's
  // lane puts it back.
  const std::uint8_t remembered = p.in.guidance->take_answer(p.in.key);
  GuidedStep s = p.step(theirs, GuidedAction::Confirm);
  s.peer_answer = PeerAnswer{PeerAnswer::Kind::AcceptedOn, theirs};
  p.raise(std::move(s), "peer counter-offer");
  // The wait's result is dropped because the registry is read again below, which also covers a
  // question that was not open.
  if (p.in.guidance->question_open(p.in.key)) (void)co_await wait_for_answer(p, limit);
  pv = p.in.guidance->peer_view(p.in.key);
  if (pv && pv->declined != DeclineSide::None) {
    p.in.guidance->set_answer(p.in.key, remembered);
    co_return Answer{Answer::Kind::Declined, mine, pv->declined};
  }
  if (p.in.guidance->answer_of(p.in.key) == static_cast<std::uint8_t>(theirs)) {
    // Confirming the peer's lane does not replace internet consent: ServerP2p without it falls
    // back to this user's own pick.
    if (theirs == Lane::ServerP2p && !(pv && pv->internet_consent)) {
      log::warn(log_targets::svc_sessions, {{"session", short_key(p.in.key)}},
                "the peer's counter-offer was confirmed without this side's internet consent — keeping the lane this "
                "user picked");
      p.in.guidance->set_answer(p.in.key, remembered);
      co_return Answer{Answer::Kind::Stands, mine};
    }
    p.in.guidance->record_peer_answer(*p.in.clock, p.in.key, PeerAnswer{PeerAnswer::Kind::AcceptedOn, theirs});
    co_return Answer{Answer::Kind::Agreed, theirs};
  }
  log::warn(
      log_targets::svc_sessions, {{"session", short_key(p.in.key)}},
      "nobody confirmed the peer's counter-offer — cancelling: the lane this user picked was refused by the peer");
  // Silence or a different answer counts as a local decline, since the peer has already turned
  // down the lane picked here.
  p.in.guidance->set_answer(p.in.key, remembered);
  co_return Answer{Answer::Kind::Declined, mine, DeclineSide::Local};
}

// Tells the receiver the pick and waits for its answer until the deadline.
asio::awaitable<Result<Answer>> tell_receiver(Pick& p, Lane pick) {
  using namespace asio::experimental::awaitable_operators;
  // Without a sealed wire the receiver is not told, and the pick stands at once.
  if (!p.in.wire->is_sealed()) co_return Answer{Answer::Kind::Stands, pick};
  std::vector<std::string> offers;
  for (Lane l : p.in.offer) offers.emplace_back(guidance::lane_name(l));
  guidance::PathSwitchRequest request{std::move(offers), p.in.local_caps, p.in.key, p.in.wire, pick,
                                      guidance::SwitchReason::UserChoice};
  auto sending = guidance::send_path_switch(p.in.guidance, std::move(request));
  const bool delivered = co_await std::move(sending);
  if (!delivered) co_return Answer{Answer::Kind::Stands, pick};
  for (;;) {
    // Computed anew for each message, so holds and capability updates cannot stretch the deadline:
    // with 20 s left, a hold arriving after 5 s leaves 15 s for the next receive.
    const std::int64_t left = p.in.deadline_ms - p.in.clock->monotonic_ms();
    if (left <= 0) break;
    auto race = sessions::race_recv<ControlMessage>(recv_boxed(p.in.wire), p.in.clock->sleep_for(std::chrono::milliseconds(left)));
    sessions::RecvRace<ControlMessage> got = co_await std::move(race);
    // No message and no timeout means the wait was cancelled; a timeout leaves the loop and
    // becomes PathDecisionTimedOut.
    if (!got.got) {
      if (!got.timed_out) co_return fail(PnError::cancelled());
      break;
    }
    auto& message = *got.got;
    if (!message) {
      log::debug(log_targets::svc_sessions, {{"session", short_key(p.in.key)}, {"error", message.error().message()}},
                 "the control wire died while the peer's user was being asked about the path");
      // A dead wire is not a refusal, so the send keeps the user's pick.
      co_return Answer{Answer::Kind::Stands, pick};
    }
    // A switch for another session does not match here and ends up in the skipped-line log below.
    if (const auto* sw = message->get_if<control::PathSwitch>(); sw && sw->session_id == p.in.key) {
      const auto reason = guidance::parse_switch_reason(sw->reason);
      if (reason == guidance::SwitchReason::PeerDeclined) {
        p.in.guidance->record_peer_answer(*p.in.clock, p.in.key, PeerAnswer{PeerAnswer::Kind::DeclinedPath, pick});
        // The refused lane goes only while others remain: PeerWifi refused out of PeerWifi and
        // ServerP2p leaves ServerP2p, while a one-lane offer stays as it is.
        if (p.in.offer.size() >= 2) std::erase(p.in.offer, pick);
        co_return Answer{Answer::Kind::NoAgreement, pick};
      }
      if (reason == guidance::SwitchReason::TransferDeclined) {
        p.in.guidance->record_peer_answer(*p.in.clock, p.in.key, PeerAnswer{PeerAnswer::Kind::DeclinedTransfer, pick});
        co_return Answer{Answer::Kind::Declined, pick, DeclineSide::Peer};
      }
      const auto lane = guidance::parse_lane_name(sw->path);
      // An unknown lane name cannot be put to the user as a counter-offer, so the pick stands.
      if (!lane) co_return Answer{Answer::Kind::Stands, pick};
      if (*lane == pick) {
        p.in.guidance->record_peer_answer(*p.in.clock, p.in.key, PeerAnswer{PeerAnswer::Kind::AcceptedOn, pick});
        co_return Answer{Answer::Kind::Agreed, pick};
      }
      co_return co_await counter_offer(p, pick, *lane);
    }
    if (const auto* caps = message->get_if<control::PeerWifiCapsAdv>()) {
      // Kept for later elections and for the returned result; the wait for the answer goes on.
      p.in.peer_caps = *caps;
      continue;
    }
    if (message->get_if<control::PathHold>()) continue;
    log::debug(log_targets::svc_sessions,
               {{"session", short_key(p.in.key)}, {"kind", std::string(message->kind_name())}},
               "skipped a control line while waiting for the peer's path answer");
  }
  co_return fail(ErrorKind::PathDecisionTimedOut, "the peer never answered which path to take within {}s",
                 kDecisionDeadline.count() / 1000);
}

// The order of checks matters. ServerP2p without consent asks for consent even when it is not
// offered, and PeerWifi shows Enable only if it is both missing from the offer and blocked on this
// device; otherwise it takes its role's action.
GuidedAction choice_action(const Pick& p, Lane lane, bool consent) {
  const bool offered = has(p.in.offer, lane);
  if (lane == Lane::ServerP2p && !consent) return GuidedAction::ConsentInternet;
  if (lane == Lane::PeerWifi) {
    if (!offered && peer_wifi::blocked_here(p.in.election)) return GuidedAction::Enable;
    return role_action(p.role);
  }
  return offered ? GuidedAction::SwitchTo : GuidedAction::Enable;
}

asio::awaitable<Result<PickResult>> pick_owned(std::shared_ptr<PickInput> owned) {
  Pick p{std::move(*owned), std::nullopt};
  p.role = role_of(p.in.election);
  const std::string& key = p.in.key;

  // 1. Record.
  p.in.guidance->set_offered_lanes(key, p.in.offer);
  // The cast relies on DirectLink and ElectedLane using the same numeric values, so the two enums
  // must change together.
  if (p.role) p.in.guidance->set_direct_link(key, static_cast<guidance::DirectLink>(static_cast<std::uint8_t>(*p.role)));
  std::optional<Lane> pick;
  // An answer given earlier becomes the pick and skips the path choice.
  if (const std::uint8_t a = p.in.guidance->answer_of(key); a <= 2) pick = static_cast<Lane>(a);

  // 2. Path choice.
  if (!pick && p.in.picker_lanes.size() >= 2 && !has(p.in.picker_lanes, Lane::LanDirect) && p.in.guidance->view(key)) {
    // The user is asked only with at least two picker lanes and no LanDirect among them. The hold
    // goes out first, so the receiver hears of the delay before the prompts are raised.
    co_await send_hold(p);
    const auto pv = p.in.guidance->peer_view(key);
    const bool consent = pv && pv->internet_consent;
    for (Lane lane : p.in.picker_lanes) {
      const GuidedAction action = choice_action(p, lane, consent);
      const bool wifi_enable = lane == Lane::PeerWifi && action == GuidedAction::Enable;
      GuidedStep s = p.step(lane, action, wifi_enable ? p.in.assist : GuidedMechanism::Unassisted);
      if (action == GuidedAction::Enable) s.reason = p.in.enable_text;
      p.raise(std::move(s), "path choice");
    }
    const bool answered = co_await wait_for_answer(p, kQuestionLimit);
    // The wait also returns true on a decline, hence the second check; the consent stage below
    // then picks the decline up.
    if (answered && p.in.guidance->answer_of(key) <= 2) {
      pick = static_cast<Lane>(p.in.guidance->answer_of(key));
    } else {
      log::warn(log_targets::svc_sessions, {{"session", short_key(key)}},
                "nobody answered the path choice — proceeding on the ranked default");
    }
  }

  // 3. Internet consent.
  Stage s = co_await consent_stage(p, pick);
  if (s.kind == Stage::Kind::Declined) co_return ended(p, End::Declined, s.side);
  if (s.kind == Stage::Kind::NoConsent) co_return ended(p, End::NoConsent);
  // The lane may differ from the user's pick here, because refused internet moves it to another
  // offered lane.
  pick = s.kind == Stage::Kind::Lane ? std::optional<Lane>(s.lane) : std::nullopt;

  // 4-6. Tell the receiver and read its answer.
  std::optional<Lane> agreed = pick;
  // Without a pick the receiver is not asked, and the whole offer goes on to the direct Wi-Fi
  // check.
  if (pick) {
    auto answer = co_await tell_receiver(p, *pick);
    if (!answer) co_return fail(answer.error());
    switch (answer->kind) {
      case Answer::Kind::Declined: co_return ended(p, End::Declined, answer->side);
      // Clearing the lane skips the settling step; the offer has already lost the refused lane if
      // others remained.
      case Answer::Kind::NoAgreement: agreed.reset(); break;
      case Answer::Kind::Agreed:
      case Answer::Kind::Stands: agreed = answer->lane; break;
    }
  }

  // 7. Settle.
  if (agreed) {
    if (has(p.in.offer, *agreed)) {
      p.in.offer = {*agreed};
    } else if (*agreed == Lane::PeerWifi && std::holds_alternative<peer_wifi::Elected>(p.reelect())) {
      // PeerWifi was not offered at the start, but a fresh election now succeeds, for example
      // after the user enabled it during the prompt. The role is taken from a fresh election as
      // well.
      p.in.offer = {Lane::PeerWifi};
      p.role = role_of(p.reelect());
    } else {
      log::info(log_targets::svc_sessions, {{"session", short_key(key)}},
                "the picked lane is still not usable — proceeding on the ranked default");
      if (*agreed == Lane::PeerWifi) {
        p.in.guidance->note_reported_lane(key, Lane::PeerWifi, "lane would not open here");
        GuidedStep e = p.step(Lane::PeerWifi, GuidedAction::Enable, p.in.assist);
        e.reason = p.in.enable_text;
        p.raise(std::move(e), "lane would not open here");
      }
      if (auto end = co_await settle_on_rest(p)) co_return std::move(*end);
    }
  }

  // 8. Direct Wi-Fi consent.
  if (ranked_default(p.in.offer) == Lane::PeerWifi) {
    // Elected again because prompts may have taken a while. If the lane is no longer elected, no
    // consent is asked and the offer stays unchanged.
    const auto election = p.reelect();
    if (std::holds_alternative<peer_wifi::Elected>(election)) {
      p.role = role_of(election);
      const std::int64_t started = p.in.clock->monotonic_ms();
      bool granted = false;
      // A missing callback counts as not granted.
      if (p.in.await_wifi_consent) granted = co_await p.in.await_wifi_consent(key);
      p.add_prompt_wait(p.in.clock->monotonic_ms() - started);
      if (!granted) {
        // After a refusal the remaining lanes go through internet consent: PeerWifi and ServerP2p
        // become ServerP2p, which may raise that question. If PeerWifi was alone, the pick still
        // ends in Proceed, with an empty offer.
        std::erase(p.in.offer, Lane::PeerWifi);
        if (auto end = co_await settle_on_rest(p)) co_return std::move(*end);
      }
    }
  }
  co_return ended(p, End::Proceed);
}

}  // namespace

asio::awaitable<Result<PickResult>> guided_pick(PickInput input) {
  return pick_owned(std::make_shared<PickInput>(std::move(input)));
}

}  // namespace pn::paths
