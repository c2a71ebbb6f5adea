/*
 * Checks how one side answers a peer's ask to change path, how it applies switches that arrive,
 * and how it numbers and sends its own. An ask runs as a coroutine over an in-memory control pipe:
 * it raises a step through the sink, the test's callback decides on the shared Registry, and the
 * coroutine turns that decision into a line on the wire. The tests move time themselves, so a
 * deadline can be met to the second. Steps, sent lines, registry state and metric counters are
 * then compared.
 */
#include "services/sessions/guidance/service/path_ask.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "../paths/paths_rig.hpp"
#include "domain/crypto/primitives.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "services/sessions/guidance/service/switch.hpp"
#include "support/log_capture.hpp"

namespace pn::guidance::path_ask {
namespace {

using namespace std::chrono_literals;
using paths::test_rig::PathsRig;

std::string fresh_key() { return encoding::to_hex(crypto::random_array<16>().value()); }

// Builds the exact text expected on the wire, field order included. It has no offers and no caps,
// so comparing an answer with it also proves that the answer carries neither. Nothing is escaped,
// so pass plain names.
std::string switch_line(const std::string& key, const std::string& path, const std::string& reason, std::uint32_t seq) {
  return R"({"type":"path-switch","sessionId":")" + key + R"(","path":")" + path + R"(","reason":")" + reason +
         R"(","seq":)" + std::to_string(seq) + "}";
}

// One ask with its own rig, pipe, registry and key, so no case sees another's state. The sink
// built in ask captures this, so an AskRun must not be copied or moved while an ask is running.
struct AskRun {
  // Declared first because the constructor takes the pipe's executor from it.
  PathsRig rig;
  std::shared_ptr<test::ControlPipeEnd> asker;
  std::shared_ptr<test::ControlPipeEnd> wire;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::string key = fresh_key();
  std::vector<GuidedStep> steps;
  std::function<void(const std::string&, const GuidedStep&)> user;  // acts on a step

  AskRun() { std::tie(asker, wire) = test::make_control_pipe(rig.ctx.get_executor()); }

  // Starts the ask and returns a result slot that stays empty while the coroutine waits. Tests
  // check has_value on the optional first and then read the bool inside it.
  std::shared_ptr<std::optional<bool>> ask(std::string path, std::vector<std::string> offers) {
    NegotiationClock nc;
    // Must come before the deadline is dereferenced below, as this call sets it.
    hold_negotiation_clock(*rig.clock, nc, key);
    PathAskContext ctx;
    ctx.registry = registry;
    ctx.clock = rig.clock;
    ctx.peer_label = "Desk";
    ctx.deadline_ms = *nc.deadline_ms;
    ctx.wire = wire;
    ctx.session_id = key;
    // The peer's ask is number 4, yet the expected answers carry seq 1: an answer is numbered by
    // this side's own registry, not from the ask.
    ctx.ask = control::PathSwitch{key, std::move(path), "user-choice", 4, std::move(offers), std::nullopt};
    ctx.sink = [this](const std::string& id, const GuidedStep& s) {
      // Recorded before the callback acts, so steps[0] is the ask's own step even if the decision
      // leads to another one.
      steps.push_back(s);
      if (user) user(id, s);
    };
    ctx.local_id = "aa";
    ctx.peer_id = "bb";
    return rig.start(answer_path_ask(std::move(ctx)));
  }
};

TEST(PathAsk, AnswersFollowTheUsersDecision) {
  struct Case {
    const char* name;
    std::string asked;
    std::vector<std::string> offers;
    std::function<void(Registry&, Clock&, const std::string&)> decide;
    GuidedAction step_action;
    std::vector<Lane> alternatives;
    std::string answer;  // the one line sent back
  };
  // The alternatives are the offers that parse as lanes, minus the asked one: lan-direct,
  // server-p2p and bogus with lan-direct asked leave just ServerP2p. An answer names the picked
  // lane, or the asked one when the user declines. Picking server-p2p without consent is accepted
  // by choose_path, but goes out as peer-declined.
  const std::vector<Case> cases = {
      {"the asked lane is picked",
       "lan-direct",
       {"lan-direct", "server-p2p", "bogus"},
       [](Registry& r, Clock&, const std::string& k) { ASSERT_TRUE(r.choose_path(k, Lane::LanDirect, false)); },
       GuidedAction::SwitchTo,
       {Lane::ServerP2p},
       "lan-direct|user-choice"},
      {"another offered lane is picked",
       "lan-direct",
       {"server-p2p", "lan-direct"},
       [](Registry& r, Clock&, const std::string& k) { ASSERT_TRUE(r.choose_path(k, Lane::ServerP2p, true)); },
       GuidedAction::SwitchTo,
       {Lane::ServerP2p},
       "server-p2p|user-choice"},
      {"server-p2p without consent is refused",
       "server-p2p",
       {"server-p2p"},
       [](Registry& r, Clock&, const std::string& k) { ASSERT_TRUE(r.choose_path(k, Lane::ServerP2p, false)); },
       GuidedAction::ConsentInternet,
       {},
       "server-p2p|peer-declined"},
      {"the user declines",
       "lan-direct",
       {"lan-direct"},
       [](Registry& r, Clock& c, const std::string& k) { ASSERT_TRUE(r.decline_transfer(c, k)); },
       GuidedAction::SwitchTo,
       {},
       "lan-direct|transfer-declined"},
      {"peer-wifi from a peer without caps is only the asked lane",
       "peer-wifi",
       {"lan-direct", "peer-wifi"},
       [](Registry& r, Clock&, const std::string& k) { ASSERT_TRUE(r.choose_path(k, Lane::PeerWifi, false)); },
       GuidedAction::SwitchTo,
       {Lane::LanDirect},
       "peer-wifi|user-choice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AskRun run;
    bool decided = false;
    run.user = [&](const std::string& k, const GuidedStep&) {
      if (decided) return;
      // Set before decide runs, so a step raised from within the decision can't decide a second
      // time.
      decided = true;
      c.decide(*run.registry, *run.rig.clock, k);
    };
    auto answered = run.ask(c.asked, c.offers);
    // The decision falls inside the sink, so the ask has finished without any time being run.
    ASSERT_TRUE(answered->has_value());
    // True means an answer was sent; a refusal or a decline counts as much as a pick.
    EXPECT_TRUE(**answered);
    ASSERT_FALSE(run.steps.empty());
    EXPECT_EQ(run.steps[0].action, c.step_action);
    EXPECT_EQ(run.steps[0].alternatives, c.alternatives);
    EXPECT_EQ(run.steps[0].peer_name, "Desk");
    // Each row needs the bar: without one, npos + 1 wraps to 0 and the whole text would serve as
    // both path and reason.
    const auto bar = c.answer.find('|');
    const auto sent = run.wire->sent_lines();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], switch_line(run.key, c.answer.substr(0, bar), c.answer.substr(bar + 1), 1));
    // Passes both when the record is gone and when it remains with no pending lanes.
    EXPECT_FALSE(run.registry->view(run.key) && !run.registry->view(run.key)->pending_step_lanes.empty())
        << "the ended ask leaves no open step";
  }
}

TEST(PathAsk, UnknownLaneIsRefusedAtOnceWithoutAStep) {
  AskRun run;
  // The asked name is no lane, so the refusal names server-p2p instead of echoing it. The valid
  // lan-direct offer doesn't rescue the ask.
  auto answered = run.ask("carrier-pigeon", {"lan-direct"});
  ASSERT_TRUE(answered->has_value());
  EXPECT_TRUE(**answered);
  EXPECT_TRUE(run.steps.empty());
  EXPECT_EQ(run.wire->sent_lines(),
            (std::vector<std::string>{switch_line(run.key, "server-p2p", "peer-declined", 1)}));
}

TEST(PathAsk, NobodyDecidingEndsAtTheClockWithAFinalDeclineAndNoAnswer) {
  AskRun run;
  test::LogCapture logs;
  auto answered = run.ask("lan-direct", {"lan-direct"});
  // One second short of the 120-second deadline the ask is still open; the next second ends it.
  run.rig.run_for(119s);
  EXPECT_FALSE(answered->has_value());
  run.rig.run_for(1s);
  ASSERT_TRUE(answered->has_value());
  EXPECT_FALSE(**answered);
  EXPECT_TRUE(run.wire->sent_lines().empty());
  ASSERT_EQ(run.steps.size(), 2u);
  EXPECT_EQ(run.steps[1].action, GuidedAction::Decline);
  EXPECT_EQ(logs.with_message("nobody answered the peer's path ask").size(), 1u);
}

TEST(PathAsk, HoldsNeverExtendTheClock) {
  ManualClock clock;
  NegotiationClock nc;
  hold_negotiation_clock(clock, nc, "0123456789abcdef0123456789abcdef");
  const auto first = *nc.deadline_ms;
  clock.advance(100s);
  hold_negotiation_clock(clock, nc, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(*nc.deadline_ms, first);
  // After the 100 s advance, now minus 100,000 ms is the moment of the first hold, and its
  // deadline lies 120,000 ms after that. Had the second hold restarted the clock, the deadline
  // would be 100,000 ms later.
  EXPECT_EQ(first, clock.monotonic_ms() - 100'000 + 120'000);
}

// A peer's switches arriving one after another on a receive session: each
// row is one message and what it must do to the negotiation.
TEST(InboundSwitch, AppliesNewerSwitchesOnlyAndWakesWhoWaitsOnTheDecision) {
  PathsRig rig;
  Registry registry;
  const std::string key = fresh_key();
  std::vector<GuidedStep> steps;
  struct Row {
    std::uint32_t seq;
    std::string path;
    bool applied;
    std::optional<Lane> decided;  // after the row
    std::optional<GuidedAction> action;  // of the step it raises
  };
  // The rows share one record, so their order matters. The unknown lane with number 4 must not use
  // that number up: the last row sends 4 again and is applied.
  const Row rows[] = {
      {3, "lan-direct", true, Lane::LanDirect, GuidedAction::SwitchTo},
      {3, "server-p2p", false, Lane::LanDirect, std::nullopt},  // the same number again is stale
      {2, "server-p2p", false, Lane::LanDirect, std::nullopt},  // an older one too
      {4, "no-such-lane", false, Lane::LanDirect, std::nullopt},
      {4, "server-p2p", true, Lane::ServerP2p, GuidedAction::ConsentInternet},
  };
  for (const auto& r : rows) {
    const std::string what = std::to_string(r.seq) + " " + r.path;
    auto changed = registry.track_negotiation(key);
    // Armed before the switch is applied, so a wake during the call counts as fired since the
    // ticket.
    const auto ticket = changed->arm();
    // The counter is not tied to this registry, so the test compares differences, not totals.
    const auto applied_before = obs::metrics::value(metric::kGuidanceSwitchesApplied);
    const std::size_t steps_before = steps.size();
    const control::PathSwitch sw{key, r.path, "user-choice", r.seq, {}, std::nullopt};
    EXPECT_EQ(apply_inbound_switch(registry, *rig.clock, key, sw,
                                   [&](const std::string&, const GuidedStep& step) { steps.push_back(step); }),
              r.applied)
        << what;
    EXPECT_EQ(changed->fired_since(ticket), r.applied) << what;
    EXPECT_EQ(obs::metrics::value(metric::kGuidanceSwitchesApplied) - applied_before, r.applied ? 1u : 0u) << what;
    auto v = registry.view(key);
    ASSERT_TRUE(v) << what;
    EXPECT_EQ(v->decided_lane, r.decided) << what;
    ASSERT_EQ(steps.size() - steps_before, r.action ? 1u : 0u) << what;
    if (r.action) EXPECT_EQ(steps.back().action, *r.action) << what;
  }
}

TEST(PathSwitch, NumbersEachSwitchAndForgetsReportedLanesWhenUndelivered) {
  PathsRig rig;
  auto registry = std::make_shared<Registry>();
  const std::string key = fresh_key();
  auto [a, b] = test::make_control_pipe(rig.ctx.get_executor());
  const auto sent_before = obs::metrics::value(metric::kGuidanceSwitchesSent);
  auto first = rig.start(send_path_switch(
      registry, {{"lan-direct", "server-p2p"}, std::nullopt, key, a, Lane::LanDirect, SwitchReason::UserChoice}));
  // The first switch carries offers and no caps, this one caps and no offers. Sharing a registry
  // and key is what gives them numbers 1 and 2.
  auto second = rig.start(
      send_path_switch(registry, {{}, control::PeerWifiCapsAdv{}, key, a, Lane::PeerWifi, SwitchReason::Blocked}));
  ASSERT_TRUE(first->value_or(false));
  ASSERT_TRUE(second->value_or(false));
  EXPECT_EQ(obs::metrics::value(metric::kGuidanceSwitchesSent) - sent_before, 2u);
  const auto lines = a->sent_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"type":"path-switch","sessionId":")" + key +
                          R"(","path":"lan-direct","reason":"user-choice","seq":1,"offers":["lan-direct","server-p2p"]})");
  EXPECT_NE(lines[1].find(R"("seq":2)"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("caps":{"canHostAp":false)"), std::string::npos) << lines[1];

  // No wire: not delivered, the reported lanes are forgotten, the number stays used.
  registry->note_reported_lane(key, Lane::LanDirect, "test");
  test::LogCapture logs;
  auto third = rig.start(
      send_path_switch(registry, {{}, std::nullopt, key, nullptr, Lane::LanDirect, SwitchReason::UserChoice}));
  ASSERT_TRUE(third->has_value());
  EXPECT_FALSE(**third);
  EXPECT_TRUE(registry->view(key)->reported_lanes.empty());
  // The failed send used up number 3. Reusing it would be risky, since a receiver drops a repeated
  // number as stale.
  EXPECT_EQ(registry->view(key)->switch_seq, 3u);
  EXPECT_EQ(logs.with_message("path switch not delivered: no live control wire").size(), 1u);
}

}  // namespace
}  // namespace pn::guidance::path_ask
