/*
 * Calls the guidance Registry directly, with no coroutine or wire, to pin down the rules for its
 * per-session records. A record gathers offers, steps, decisions and peer answers, and goes away
 * when it is ended or when the cap evicts it while idle. Steps reach the test through the sink
 * given to begin_negotiation; the tests compare them with the state seen through view and the
 * codes that the query calls return. Several tests run as one sequence on a single key, so the
 * order of their calls matters.
 */
#include "services/sessions/guidance/state.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "support/log_capture.hpp"

namespace pn::guidance {
namespace {

std::string fresh_key() { return encoding::to_hex(crypto::random_array<16>().value()); }

// Collects what a registry delivers. The sink captures this, so the object must stay in place and
// outlive any call to the sink. The lock covers the append; tests read steps without it, once the
// registry call that delivered them has returned.
struct Delivered {
  std::mutex m;
  std::vector<std::pair<std::string, GuidedStep>> steps;
  StepSink sink() {
    return [this](const std::string& id, const GuidedStep& s) {
      std::lock_guard lock(m);
      steps.emplace_back(id, s);
    };
  }
};

struct Keys {
  std::vector<std::string> all;
  // The reference points into the vector, and the next add may leave it dangling. Copy a key that
  // is needed for longer, or go through all by index.
  const std::string& add() { return all.emplace_back(fresh_key()); }
};

// Leaves peer_name unset, which lets a test see whether the registry fills it in.
GuidedStep step_on(Lane lane, GuidedAction action, std::optional<std::string> reason = std::nullopt) {
  GuidedStep s;
  s.lane = lane;
  s.action = action;
  s.mechanism = GuidedMechanism::Unassisted;
  s.reason = std::move(reason);
  return s;
}

TEST(GuidanceRegistryCap, IdleRecordsAreEvictedOldestFirst) {
  Registry r;
  Keys keys;
  // Insertion order sets the age: all[0] is the oldest, and the registry is now exactly full, so
  // the next new key must push one out.
  for (std::size_t i = 0; i < kNegotiationCap; ++i) r.track_negotiation(keys.add());
  ASSERT_EQ(r.tracked_negotiations(), kNegotiationCap);
  // A decided record without a sink is live: never evicted.
  ASSERT_TRUE(r.choose_path(keys.all[0], Lane::LanDirect, false));
  const auto newest = keys.add();
  r.track_negotiation(newest);
  EXPECT_EQ(r.tracked_negotiations(), kNegotiationCap);
  // all[0] is older but live, so all[1] goes in its place.
  EXPECT_TRUE(r.view(keys.all[0]));
  EXPECT_FALSE(r.view(keys.all[1])) << "the oldest idle record goes";
  EXPECT_TRUE(r.view(keys.all[2]));
  EXPECT_TRUE(r.view(newest));
  // Operations that do not track leave an unknown session absent.
  const auto unknown = fresh_key();
  // kNoNegotiation tells a missing record apart from kNone, which means a record without an answer
  // or decision.
  EXPECT_EQ(r.answer_of(unknown), kNoNegotiation);
  EXPECT_EQ(r.decision_code(unknown), kNoNegotiation);
  EXPECT_FALSE(r.question_open(unknown));
  EXPECT_FALSE(r.peer_view(unknown));
  EXPECT_FALSE(r.view(unknown));
}

TEST(GuidanceRegistryCap, LiveRecordsAreKeptAndTheWarningCountsThem) {
  Registry r;
  Keys keys;
  ManualClock clock;
  Delivered d;
  // A sink is enough to make a record live, even with no decision taken, so none of these can be
  // evicted.
  for (std::size_t i = 0; i < kNegotiationCap; ++i) r.begin_negotiation(keys.add(), std::nullopt, d.sink());
  ASSERT_EQ(r.tracked_negotiations(), kNegotiationCap);
  test::LogCapture logs;
  // A full registry still takes the new record: with nothing idle to evict, the count goes one
  // over the cap.
  const std::uint8_t before = r.take_answer(keys.add());
  EXPECT_EQ(before, kNone) << "take_answer creates the record";
  EXPECT_EQ(r.tracked_negotiations(), kNegotiationCap + 1);
  const auto warned = logs.with_message("every tracked negotiation is live — the cap evicted nothing");
  ASSERT_EQ(warned.size(), 1u);
  // Compared as literal text, so a change to kNegotiationCap needs a change here too.
  EXPECT_EQ(warned[0].field("tracked"), "64");
}

TEST(GuidanceRegistrySteps, SameStepOnceTransitionsAndTheFinalDecline) {
  Registry r;
  Keys keys;
  ManualClock clock;
  Delivered d;
  const auto& key = keys.add();
  r.begin_negotiation(key, std::string("Laptop"), d.sink());
  r.begin_negotiation(key, std::string("Later name"), d.sink());  // the first label stays
  test::LogCapture logs;

  // The result says whether the step was delivered; the exact repeat that follows is dropped and
  // returns false.
  EXPECT_TRUE(r.raise_step(clock, key, step_on(Lane::PeerWifi, GuidedAction::Enable, "radio-off"), "t"));
  EXPECT_FALSE(r.raise_step(clock, key, step_on(Lane::PeerWifi, GuidedAction::Enable, "radio-off"), "t"));
  clock.advance(std::chrono::milliseconds(700));
  // Same action, new reason: delivered, no transition, raised_at kept.
  EXPECT_TRUE(r.raise_step(clock, key, step_on(Lane::PeerWifi, GuidedAction::Enable, "permission-missing"), "t"));
  clock.advance(std::chrono::milliseconds(300));
  EXPECT_TRUE(r.raise_step(clock, key, step_on(Lane::PeerWifi, GuidedAction::SwitchTo), "t"));
  const auto transitions = logs.with_message("state table transition");
  // Three steps are delivered but two change the action: none to Enable, then Enable to SwitchTo.
  ASSERT_EQ(transitions.size(), 2u);
  EXPECT_EQ(transitions[0].field("from"), "None");
  EXPECT_EQ(transitions[0].field("role"), "peer-wifi");
  EXPECT_EQ(transitions[1].field("from"), "Some(Enable)");
  EXPECT_EQ(transitions[1].field("to"), "Some(SwitchTo)");
  // Enable was raised at 0 ms and left after 700 + 300 ms. Had the new reason at 700 ms restarted
  // the count, this would be 300.
  EXPECT_EQ(transitions[1].field("held_ms"), "1000");
  EXPECT_EQ(logs.with_message("guided step raised").size(), 3u);
  ASSERT_EQ(d.steps.size(), 3u);
  EXPECT_EQ(d.steps[0].second.peer_name, std::nullopt) << "the step carries what the caller put in";

  // Ending with an open step closes it and shows one final Decline on the
  // lowest offered lane, with the first label.
  r.set_offered_lanes(key, {Lane::ServerP2p, Lane::PeerWifi, Lane::PeerWifi});
  // Offers are stored sorted and without duplicates, so the first one is the lowest lane.
  EXPECT_EQ(r.view(key)->offered_lanes, (std::vector<Lane>{Lane::PeerWifi, Lane::ServerP2p}));
  r.end_negotiation(clock, key, false);
  ASSERT_EQ(d.steps.size(), 4u);
  EXPECT_EQ(d.steps[3].second.action, GuidedAction::Decline);
  EXPECT_EQ(d.steps[3].second.lane, Lane::PeerWifi);
  EXPECT_EQ(d.steps[3].second.peer_name, "Laptop");
  EXPECT_FALSE(r.view(key));
}

TEST(GuidanceRegistrySteps, EndsThatShowNoFinalStep) {
  Registry r;
  ManualClock clock;
  // A final Decline needs all three: a step still open, no earlier decline, and an end that isn't
  // quiet. The first three rows each break one condition, and the last meets them all.
  struct Case {
    const char* name;
    bool quiet;
    bool declined;
    bool open_step;
    std::size_t finals;  // Decline steps delivered by the end
  };
  for (const Case c : {Case{"quiet", true, false, true, 0}, Case{"declined", false, true, true, 0},
                       Case{"nothing open", false, false, false, 0}, Case{"open, not quiet", false, false, true, 1}}) {
    SCOPED_TRACE(c.name);
    Keys keys;
    Delivered d;
    const auto& key = keys.add();
    r.begin_negotiation(key, std::nullopt, d.sink());
    if (c.open_step) r.raise_step(clock, key, step_on(Lane::LanDirect, GuidedAction::SwitchTo), "t");
    if (c.declined) {
      ASSERT_TRUE(r.decline_transfer(clock, key));
    }
    // Taken after the setup, so steps delivered by raise_step or decline_transfer don't count as
    // finals.
    const std::size_t before = d.steps.size();
    r.end_negotiation(clock, key, c.quiet);
    EXPECT_EQ(d.steps.size() - before, c.finals);
    EXPECT_FALSE(r.view(key));
  }
  // Nothing offered, nothing decided: the final step is about server-p2p.
  Keys keys;
  Delivered d;
  const auto& key = keys.add();
  r.begin_negotiation(key, std::nullopt, d.sink());
  // The open step is on LanDirect, yet the final one names ServerP2p: the lane of the open step is
  // not carried over.
  r.raise_step(clock, key, step_on(Lane::LanDirect, GuidedAction::SwitchTo), "t");
  r.end_negotiation(clock, key, false);
  ASSERT_EQ(d.steps.size(), 2u);
  EXPECT_EQ(d.steps[1].second.lane, Lane::ServerP2p);
}

TEST(GuidanceRegistryDecisions, DecisionCodesAndTheConsentRule) {
  Registry r;
  ManualClock clock;
  Keys keys;
  const auto& key = keys.add();
  r.track_negotiation(key);
  EXPECT_EQ(r.decision_code(key), kNone);
  EXPECT_TRUE(r.question_open(key));
  // The choice is accepted and closes the question even without consent; the missing consent shows
  // up in the decision code alone.
  ASSERT_TRUE(r.choose_path(key, Lane::ServerP2p, false));
  EXPECT_EQ(r.decision_code(key), kDecisionNoConsent);
  EXPECT_FALSE(r.question_open(key));
  // A later choice replaces the earlier one, and the decline below replaces this in turn.
  ASSERT_TRUE(r.choose_path(key, Lane::ServerP2p, true));
  EXPECT_EQ(r.decision_code(key), 2);
  ASSERT_TRUE(r.decline_transfer(clock, key));
  EXPECT_EQ(r.decision_code(key), kDecisionDeclined);

  // A lane not on offer is refused; any lane passes while nothing is offered.
  const auto& offered = keys.add();
  r.set_offered_lanes(offered, {Lane::LanDirect});
  EXPECT_FALSE(r.choose_path(offered, Lane::PeerWifi, false));
  EXPECT_FALSE(r.choose_path(fresh_key(), Lane::PeerWifi, false)) << "no record";

  struct Case {
    const char* name;
    bool consent;
    std::uint8_t answer;
    std::vector<Lane> allowed;
    std::uint8_t expected;
  };
  // With consent, an allowed answer wins and anything else falls back to 2, the code of
  // server-p2p: answer 0 with just PeerWifi allowed gives 2. Without consent there is no fallback,
  // and answer 2 gives kNone even though ServerP2p is allowed.
  const std::vector<Case> cases = {
      {"consent, no answer: server-p2p even when not allowed", true, kNone, {Lane::LanDirect}, 2},
      {"consent, allowed answer", true, 1, {Lane::PeerWifi, Lane::ServerP2p}, 1},
      {"consent, answer not allowed", true, 0, {Lane::PeerWifi}, 2},
      {"no consent, server-p2p answer", false, 2, {Lane::ServerP2p}, kNone},
      {"no consent, allowed answer", false, 1, {Lane::PeerWifi}, 1},
      {"no consent, answer not allowed", false, 0, {Lane::PeerWifi}, kNone},
      {"no consent, no answer", false, kNone, {Lane::LanDirect}, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new record, since consent and answer stay on the old one.
    const auto& k = keys.add();
    r.track_negotiation(k);
    if (c.consent) {
      ASSERT_TRUE(r.choose_path(k, Lane::ServerP2p, true));
    }
    r.set_answer(k, c.answer);
    EXPECT_EQ(r.consent_answer(k, c.allowed), c.expected);
  }
  EXPECT_EQ(r.consent_answer(fresh_key(), {}), kNoNegotiation);
}

TEST(GuidanceRegistryDecisions, PeerAnswersMirrorCodesAndRetry) {
  Registry r;
  ManualClock clock;
  Keys keys;
  Delivered d;
  const auto& key = keys.add();
  r.begin_negotiation(key, std::string("Phone"), d.sink());
  r.set_offered_lanes(key, {Lane::PeerWifi, Lane::ServerP2p});
  auto changed = r.track_negotiation(key);
  // The ticket is taken before the peer's answers, so the check below sees a wake caused by either
  // of them.
  const auto ticket = changed->arm();

  r.record_peer_answer(clock, key, PeerAnswer{PeerAnswer::Kind::AcceptedOn, Lane::PeerWifi});
  r.record_peer_answer(clock, key, PeerAnswer{PeerAnswer::Kind::AcceptedOn, Lane::PeerWifi});
  EXPECT_TRUE(changed->fired_since(ticket));
  ASSERT_EQ(d.steps.size(), 1u) << "the same accepted lane twice raises one step";
  EXPECT_EQ(d.steps[0].second.action, GuidedAction::SwitchTo);
  EXPECT_EQ(r.answer_of(key), 1);

  const auto declines = obs::metrics::value(metric::kGuidanceDeclines);
  // The lane given here has no effect on the step: the Decline appears on PeerWifi, the lowest
  // offered lane, not on LanDirect.
  r.record_peer_answer(clock, key, PeerAnswer{PeerAnswer::Kind::DeclinedTransfer, Lane::LanDirect});
  EXPECT_EQ(obs::metrics::value(metric::kGuidanceDeclines) - declines, 1u);
  EXPECT_EQ(r.peer_view(key)->declined, DeclineSide::Peer);
  EXPECT_EQ(r.view(key)->peer_answer, kPeerDeclinedTransfer);
  ASSERT_EQ(d.steps.size(), 2u);
  EXPECT_EQ(d.steps[1].second.action, GuidedAction::Decline);
  EXPECT_EQ(d.steps[1].second.lane, Lane::PeerWifi);
  EXPECT_EQ(d.steps[1].second.peer_name, "Phone");

  r.note_mirror_event(key, 3);
  r.note_mirror_event(key, 1);
  r.note_mirror_event(key, 3);
  // Codes keep the order in which they first came and drop repeats, so 3, 1, 3 gives 3, 1. Offered
  // lanes, by contrast, are sorted.
  EXPECT_EQ(r.notified_codes(key), (std::vector<std::uint8_t>{3, 1}));

  EXPECT_FALSE(r.request_retry(key)) << "no reported lane yet";
  r.note_reported_lane(key, Lane::LanDirect, "blocked");
  // Reporting the same lane twice leaves one entry.
  r.note_reported_lane(key, Lane::LanDirect, "blocked");
  r.note_heal_attempt(key);
  EXPECT_EQ(r.view(key)->reported_lanes, (std::vector<Lane>{Lane::LanDirect}));
  EXPECT_EQ(r.view(key)->heal_attempts, 1u);
  // One reported lane is enough for a retry. Granting it sets the flag and puts the heal attempts
  // back from 1 to 0.
  EXPECT_TRUE(r.request_retry(key));
  EXPECT_TRUE(r.view(key)->retry_requested);
  EXPECT_EQ(r.view(key)->heal_attempts, 0u);
}

TEST(GuidanceRegistryNames, LaneNamesAreExact) {
  Registry r;
  // Matching is by exact text: a capital, an underscore, a trailing space or an empty string each
  // yield no lane.
  const std::vector<std::pair<std::string, std::optional<Lane>>> cases = {
      {"lan-direct", Lane::LanDirect}, {"peer-wifi", Lane::PeerWifi}, {"server-p2p", Lane::ServerP2p},
      {"Lan-Direct", std::nullopt},    {"peer_wifi", std::nullopt},   {"", std::nullopt},
      {"server-p2p ", std::nullopt},
  };
  for (const auto& [text, lane] : cases) EXPECT_EQ(parse_lane_name(text), lane) << text;
  // The reason comes back as the grant for Enable; the same reason on Host yields nothing.
  EXPECT_EQ(step_grant(GuidedAction::Enable, std::string("location")), "location");
  EXPECT_EQ(step_grant(GuidedAction::Host, std::string("location")), std::nullopt);
}

}  // namespace
}  // namespace pn::guidance
