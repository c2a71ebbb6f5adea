/*
 * Drives probe_candidates over a scripted LAN dialer in virtual time and checks what it dials,
 * what it returns and how many candidates it counts as pruned. A test fills the dialer's script,
 * starts the probe, then moves the clock. The result slot stays empty until the coroutine ends, so
 * an empty slot means still probing, and a filled one holds a confirmed wire or an error. The
 * address parser is checked on its own at the end.
 */
#include "services/sessions/paths/probe.hpp"

#include <gtest/gtest.h>

#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "paths_rig.hpp"
#include "support/log_capture.hpp"

namespace pn::paths {
namespace {

using namespace std::chrono_literals;
using test_rig::PathsRig;
using test_rig::ScriptedDialer;
using Far = ScriptedDialer::Far;

const control::SessionId16 kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

control::Candidate lan(std::string addr) { return {"lan-host", std::move(addr)}; }

// `rig` stands before `dialer` because the dialer is built from rig.ctx, and members are
// initialised in declaration order.
struct ProbeRun {
  PathsRig rig;
  ScriptedDialer dialer{rig.ctx, test_rig::key_of(7)};

  std::shared_ptr<std::optional<Result<ConfirmedLanWire>>> start(std::vector<control::Candidate> list) {
    // The probe session and the dialer's far ends share key 7, so an Answer far end gives a right
    // ack; with different fills the ack would be wrong.
    return rig.start(probe_candidates(std::move(list), dialer, ProbeSession{kSession, test_rig::key_of(7)}, rig.clock));
  }
};

// Of ten refused addresses the first eight are dialled and counted as pruned, and the last two are
// neither. The error returned is that of the last address dialled, not the first.
TEST(CandidateProbes, TenUnreachableCandidatesCostEightProbesAndEightPrunes) {
  ProbeRun run;
  std::vector<control::Candidate> list;
  for (int i = 1; i <= 10; ++i) list.push_back(lan("10.0.0." + std::to_string(i) + ":53318"));
  const auto pruned = obs::metrics::value(metric::kCandidateProbesPruned);
  auto result = run.start(list);
  run.rig.run_for(1s);
  ASSERT_TRUE(result->has_value());
  ASSERT_FALSE(**result);
  EXPECT_EQ(run.dialer.dialled.size(), kProbeBudget);
  EXPECT_EQ(run.dialer.dialled.back(), "10.0.0.8:53318");
  EXPECT_EQ(obs::metrics::value(metric::kCandidateProbesPruned) - pruned, 8u);
  EXPECT_EQ((**result).error(), PnError::transport("connect control 10.0.0.8:53318: refused"));
}

TEST(CandidateProbes, SilentPeerCostsExactlyTheAttemptLimit) {
  ProbeRun run;
  run.dialer.script["10.0.0.9:53318"] = Far::Silent;
  test::LogCapture logs;
  auto result = run.start({lan("10.0.0.9:53318")});
  // The attempt must still be open at 3 s and closed at 4 s.
  run.rig.run_for(3s);
  EXPECT_FALSE(result->has_value());
  run.rig.run_for(1s);
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((**result).error(), PnError::transport("probe candidate 10.0.0.9:53318: timed out"));
  EXPECT_EQ(logs.with_message("probe candidate failed").size(), 1u);
}

TEST(CandidateProbes, ListsAndTheirOutcomes) {
  struct Case {
    const char* name;
    std::vector<control::Candidate> list;
    std::map<std::string, Far> script;
    std::optional<std::string> confirmed;  // data address text
    std::string error;                     // when not confirmed
    std::vector<std::string> dialled;
    std::uint64_t pruned;
  };
  const std::vector<Case> cases = {
      {"first answer wins, later ones untouched",
       {lan("10.0.0.7:53319"), lan("10.0.0.8:53318")},
       {{"10.0.0.7:53319", Far::Answer}},
       "10.0.0.7:53317",
       "",
       {"10.0.0.7:53319"},
       0},
      {"malformed then good",
       {lan("not-an-addr"), lan("10.0.0.5:53318")},
       {{"10.0.0.5:53318", Far::Answer}},
       "10.0.0.5:53317",
       "",
       {"10.0.0.5:53318"},
       1},
      {"ipv6 in brackets",
       {lan("[fd00::5]:53318")},
       {{"[fd00::5]:53318", Far::Answer}},
       "[fd00::5]:53317",
       "",
       {"[fd00::5]:53318"},
       0},
      {"server-p2p entries use no budget",
       {{"server-p2p", "x"}, lan("10.0.0.1:1"), {"server-p2p", "y"}},
       {},
       std::nullopt,
       "transport error: connect control 10.0.0.1:1: refused",
       {"10.0.0.1:1"},
       1},
      {"only a bad address", {lan("10.0.0.1")}, {}, std::nullopt, "protocol error: bad LAN candidate '10.0.0.1'", {}, 1},
      {"empty list", {}, {}, std::nullopt, "transport error: no LAN candidate confirmed a data path", {}, 0},
      {"no lan-host at all", {{"server-p2p", "x"}}, {}, std::nullopt,
       "transport error: no LAN candidate confirmed a data path", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRun run;
    run.dialer.script = c.script;
    // The counter carries over from case to case, so only its growth counts. Read it before
    // start(), which already runs the probe as far as it goes without time passing.
    const auto before = obs::metrics::value(metric::kCandidateProbesPruned);
    auto result = run.start(c.list);
    run.rig.run_for(1s);
    ASSERT_TRUE(result->has_value());
    if (c.confirmed) {
      ASSERT_TRUE(**result) << (**result).error().display();
      EXPECT_EQ(socket_addr_text((**result)->data_addr), *c.confirmed);
      EXPECT_TRUE((**result)->transport);
    } else {
      ASSERT_FALSE(**result);
      EXPECT_EQ((**result).error().display(), c.error);
    }
    EXPECT_EQ(run.dialer.dialled, c.dialled);
    EXPECT_EQ(obs::metrics::value(metric::kCandidateProbesPruned) - before, c.pruned);
  }
}

TEST(CandidateProbes, AddressTexts) {
  // IPv6 needs brackets and IPv4 must not have them. A port is required, and 65536 is one above
  // the 16-bit range. Host names and IPv6 zone ids are turned down.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"192.168.1.20:53319", true}, {"[::1]:1", true},       {"::1:53318", false},   {"1.2.3.4", false},
      {"1.2.3.4:", false},          {"1.2.3.4:65536", false}, {"[1.2.3.4]:5", false}, {"host:80", false},
      {"1.2.3.4:8a", false},        {"", false},              {"[fe80::1%eth0]:5", false},
      {"[fe80::1%nosuchif9]:5", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_socket_addr(text);
    EXPECT_EQ(parsed.has_value(), ok);
    if (parsed) {
      EXPECT_EQ(socket_addr_text(*parsed), text);
    }
  }
}

}  // namespace
}  // namespace pn::paths
