// The sender session's record, its state rules and ends, the registry, the
// data supervisor's rung set and the parked sends.

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "core/services/sessions/sender/sender_fixture.hpp"
#include "services/sessions/sender/data_supervisor.hpp"
#include "services/sessions/sender/parked.hpp"
#include "services/sessions/sender/session.hpp"
#include "support/fill_keys.hpp"

namespace pn::sessions {
namespace {

using namespace std::chrono_literals;
using test::sender::RecordingSink;
using test::sender::ScriptedRung;

// Keeps the operation and the peer but drops the second argument, so writes that differ only there
// look the same: three state changes of one session read as three equal "set" rows.
class RowLog final : public PhaseRow {
 public:
  void set(const std::string& p, const std::string&) override { add("set " + p); }
  void end(const std::string& p, const std::string&) override { add("end " + p); }
  void clear(const std::string& p, const std::string&) override { add("clear " + p); }
  std::vector<std::string> rows() {
    std::lock_guard l(m_);
    return rows_;
  }

 private:
  void add(std::string s) {
    std::lock_guard l(m_);
    rows_.push_back(std::move(s));
  }
  std::mutex m_;
  std::vector<std::string> rows_;
};

class SessionRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = SafeRuntime::build(RuntimeOptions{.clock = clock});
    // A fatal failure here keeps the test body from running with a null runtime.
    ASSERT_TRUE(rt);
    runtime = *rt;
  }
  // Builds a session on one end of a new pipe and keeps the other end in `far_ends`, in order of
  // creation. Without a peer id the session is anonymous. `id_fill` fills the whole session id, so
  // two sessions made with the same value share an id, which the registry test relies on.
  std::shared_ptr<SenderSession> make(std::optional<std::string> peer, std::uint8_t id_fill = 1) {
    auto [mine, theirs] = test::make_control_pipe(runtime->executor());
    far_ends.push_back(theirs);
    SenderSessionInit init;
    init.peer_device_id = std::move(peer);
    init.control = mine;
    init.sink = sink;
    init.phase = rows;
    init.session_id.fill(id_fill);
    init.session_key = test::key_of(3);
    init.clock = clock;
    init.runtime = runtime;
    return std::make_shared<SenderSession>(std::move(init));
  }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RowLog> rows = std::make_shared<RowLog>();
  std::vector<std::shared_ptr<test::ControlPipeEnd>> far_ends;
};

// The steps run in order on one session, so each row starts from the `after` of the row before.
// Paused gives way only to an end, Failed may still become Ended, and Ended takes nothing more.
TEST_F(SessionRecord, StateRules) {
  struct Step {
    SendState to;
    bool taken;
    SendState after;
  };
  // From running: pause, refused moves while paused, an end, then nothing.
  const std::vector<Step> steps = {
      {SendState::Blocked, true, SendState::Blocked},   {SendState::Running, true, SendState::Running},
      {SendState::Paused, true, SendState::Paused},     {SendState::Running, false, SendState::Paused},
      {SendState::Blocked, false, SendState::Paused},   {SendState::Failed, true, SendState::Failed},
      {SendState::Ended, true, SendState::Ended},       {SendState::Running, false, SendState::Ended},
      {SendState::Completed, false, SendState::Ended},
  };
  auto s = make(std::string("peer-a"));
  for (const auto& step : steps) {
    EXPECT_EQ(s->set_state(step.to), step.taken) << static_cast<int>(step.to);
    EXPECT_EQ(s->state(), step.after);
  }
  // Nine steps leave five rows: Blocked, Running and Paused each write a "set", Failed and Ended
  // each an "end". The four refused moves write nothing, and neither does creating the session.
  EXPECT_EQ(rows->rows(), (std::vector<std::string>{"set peer-a", "set peer-a", "set peer-a", "end peer-a",
                                                    "end peer-a"}));
  auto cancelled = s->check_not_cancelled();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "send session cancelled");
}

TEST_F(SessionRecord, EndingTwiceSendsOneCancelAndAPeerCancelIsNeverAnsweredWithOne) {
  auto s = make(std::string("peer-a"));
  EXPECT_TRUE(runtime->block_on(s->end(0)));
  EXPECT_TRUE(runtime->block_on(s->end(0)));
  // `sent_lines` belongs to the end that sent them, so the cancel is looked for on the session's
  // own control end and not on the far one.
  ASSERT_EQ(far_ends[0]->sent_lines().size(), 0u);
  auto mine = std::static_pointer_cast<test::ControlPipeEnd>(s->fields().lock()->control);
  ASSERT_EQ(mine->sent_lines().size(), 1u);
  EXPECT_NE(mine->sent_lines()[0].find("\"reason\":\"user\""), std::string::npos);
  // The second `end` succeeds as well but neither sends nor reports again.
  EXPECT_EQ(sink->count_of("cancelled here"), 1u);
  EXPECT_EQ(s->fields().lock()->outcome, SendOutcome::EndedHere);

  // The peer cancels the other session: its end sends nothing afterwards,
  // and a failure is no longer reported.
  auto t = make(std::string("peer-b"), 2);
  ControlMessage cancel(control::Cancel{t->session_id_text(), std::string("user")});
  // A peer's cancel comes back as an error, which is how the code that reads the wire learns to
  // stop.
  auto applied = t->apply_peer_message(cancel);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "send session cancelled");
  // Names a session id of 32 f's, while this session's id is filled with 2: a cancel for another
  // session is accepted and changes nothing.
  ControlMessage other(control::Cancel{std::string(32, 'f'), std::string("user")});
  EXPECT_TRUE(t->apply_peer_message(other));
  EXPECT_TRUE(runtime->block_on(t->end(0)));
  auto theirs = std::static_pointer_cast<test::ControlPipeEnd>(t->fields().lock()->control);
  EXPECT_TRUE(theirs->sent_lines().empty());
  // Once the peer has cancelled, a late failure must stay silent, or the user would hear of two
  // different ends for one send.
  t->report_failure(PnError::transport("late"));
  EXPECT_EQ(sink->count_of("cancelled by peer"), 1u);
  EXPECT_EQ(sink->count_of("failed"), 0u);
}

TEST_F(SessionRecord, RegistryHandlesAndTheEndOfAQuickShareSession) {
  auto registry = std::make_shared<SendSessionRegistry>();
  auto a = make(std::string("peer-a"), 1);
  auto b = make(std::string("peer-b"), 2);
  auto c = make(std::string("peer-c"), 3);
  auto anonymous = make(std::nullopt, 4);
  auto ha = registry->register_session(a, rows);
  auto hb = registry->register_session(b, rows);
  auto hc = registry->register_session(c, rows);
  auto hn = registry->register_session(anonymous, rows);
  EXPECT_EQ(registry->size(), 4u);
  EXPECT_EQ(registry->find(a->session_id_text()), a);

  // Picks sessions by peer id, so one whose peer is not listed and one without a peer id both go
  // on running.
  runtime->block_on(registry->end_quick_share({"peer-a", "peer-b"}));
  EXPECT_EQ(a->state(), SendState::Ended);
  EXPECT_EQ(b->state(), SendState::Ended);
  EXPECT_EQ(c->state(), SendState::Running);
  EXPECT_EQ(anonymous->state(), SendState::Running);
  auto wire = std::static_pointer_cast<test::ControlPipeEnd>(a->fields().lock()->control);
  ASSERT_EQ(wire->sent_lines().size(), 1u);
  EXPECT_NE(wire->sent_lines()[0].find("end-quick-share"), std::string::npos);

  // Dropping the handle is what unregisters a session; ending it did not, as `b` had already ended
  // and was still counted.
  hb.reset();
  EXPECT_EQ(registry->find(b->session_id_text()), nullptr);
  EXPECT_EQ(registry->size(), 3u);
  // A retry registered under c's id in its place stays when c's handle goes.
  auto retry = make(std::string("peer-c"), 3);
  auto hr = registry->register_session(retry, rows);
  // A handle may take out only its own session. Removing by id alone would lose the retry, which
  // now stands under the same id.
  hc.reset();
  EXPECT_EQ(registry->find(retry->session_id_text()), retry);
  hr.reset();
  EXPECT_EQ(registry->find(retry->session_id_text()), nullptr);
  // A handle outliving its registry lets go quietly.
  registry.reset();
  ha.reset();
  // Clearing the peer's row is the handle's own work and happens even with the registry gone.
  EXPECT_EQ(rows->rows().back(), "clear peer-a");
}

TEST(DataSupervisorRungs, SetOrderBackoffAndBridge) {
  ManualClock clock;
  auto r2 = std::make_shared<ScriptedRung>(kLaneServerP2p, clock);
  auto r0 = std::make_shared<ScriptedRung>(kLaneLanDirect, clock);
  DataSupervisor sup({r2, r0});
  // Rungs were passed as 2, 0 and come back sorted by class, lowest first.
  EXPECT_EQ(sup.rung_classes(), (std::vector<std::uint8_t>{0, 2}));
  EXPECT_EQ(sup.heal_allowance(), 5u);
  EXPECT_EQ(sup.current_class(), 0);
  auto wifi = std::make_shared<ScriptedRung>(kLanePeerWifi, clock);
  auto newer_lan = std::make_shared<ScriptedRung>(kLaneLanDirect, clock);
  sup.add_rung(wifi);
  sup.add_rung(newer_lan);
  // Four rungs were given but three classes remain: a rung of a class already present replaces the
  // older one, as the next check shows.
  EXPECT_EQ(sup.rung_classes(), (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(sup.rung_of_class(kLaneLanDirect), newer_lan);

  // Two failures within 30 s hold the class back until the older is 30 s old.
  sup.record_failure(kLaneLanDirect, 1000);
  // A single failure does not hold a class back.
  EXPECT_FALSE(sup.in_backoff(kLaneLanDirect, 2000));
  sup.record_failure(kLaneLanDirect, 5000);
  // At 30'999 the failure of 1000 is 29'999 ms old and still counts beside the one of 5000. At
  // 31'000 it is exactly 30'000 ms old and drops out, which leaves one.
  EXPECT_TRUE(sup.in_backoff(kLaneLanDirect, 30'999));
  EXPECT_FALSE(sup.in_backoff(kLaneLanDirect, 31'000));

  struct Hold final : BridgeHold {
    int released = 0;
    void release() override { ++released; }
  };
  auto hold = std::make_shared<Hold>();
  sup.set_class(kLanePeerWifi);
  // The bridge is tied to the class it was set for. Setting that class again keeps it, moving to
  // the LAN releases it, and the next move finds nothing left, so the count stays at 1 and
  // `take_bridge` returns null.
  sup.set_bridge(kLanePeerWifi, hold);
  sup.set_class(kLanePeerWifi);
  EXPECT_EQ(hold->released, 0);
  sup.set_class(kLaneLanDirect);
  sup.set_class(kLaneServerP2p);
  EXPECT_EQ(hold->released, 1);
  EXPECT_EQ(sup.take_bridge(), nullptr);
}

TEST_F(SessionRecord, SuperviseSkipsRungsThatNeedADeviceChange) {
  auto s = make(std::string("peer-a"));
  auto peer = std::make_shared<test::sender::ControlPeer>(far_ends.back(), [](const std::string&, const std::string&) {
    return test::sender::Committed{};
  });
  peer->start(runtime->executor());
  // This rung's one open needs a device change, so the supervisor must pass it over without
  // trying: the error speaks of no rung to open, and no open time is recorded.
  auto needs_radio = std::make_shared<ScriptedRung>(kLanePeerWifi, *clock, /*without_change=*/false);
  auto sup = std::make_shared<DataSupervisor>(std::vector<std::shared_ptr<DataRung>>{needs_radio});
  auto got = runtime->block_on(sup->supervise(s, std::string(32, '0')));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no live data rung to open");
  EXPECT_TRUE(needs_radio->opened_at().empty());
  // An upgrade request for a class no better than the current is dropped.
  sup->set_upgrade_hint(kLanePeerWifi);
  // The last argument is the class in use now. Hinted and current class are equal here, so there
  // is no upgrade, and the hint is used up all the same.
  EXPECT_FALSE(runtime->block_on(sup->upgrade_check(s, std::string(32, '0'), kLanePeerWifi)));
  EXPECT_EQ(sup->take_upgrade_hint(), std::nullopt);
  // Lets the played receiver's loop end, since its `recv` then fails.
  far_ends.back()->close_incoming();
}

// The three sets are independent, so a test can make a peer both paired and a device of the own
// account. They have no lock and are changed by the test between calls.
class Standing final : public PeerStanding {
 public:
  std::set<std::string> roster, own, paired_peers;
  bool in_roster(const std::string& p) override { return roster.count(p) > 0; }
  bool own_account_device(const std::string& p) override { return own.count(p) > 0; }
  bool paired(const std::string& p) override { return paired_peers.count(p) > 0; }
};

TEST(ParkedSends, WhoIsParkedReplacedEvictedAndRetried) {
  ParkedSessions parked;
  Standing standing;
  standing.paired_peers = {"paired", "paired-own", "later-roster"};
  standing.own = {"paired-own"};
  Id16 id{};
  // Only "paired" stays: "paired-own" is also a device of the own account, and "stranger" is not
  // paired.
  for (const std::string peer : {"paired", "paired-own", "stranger"})
    park_failed_send(parked, standing, peer, {}, nullptr, id, 10);
  EXPECT_EQ(parked.size(), 1u);
  EXPECT_TRUE(parked.holds("paired"));

  id.fill(9);
  park_failed_send(parked, standing, "paired", {OutgoingFile{}}, nullptr, id, 20);
  // `take` removes the entry, so the list is empty when the 32 entries below go in.
  auto again = parked.take("paired");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_id, id);
  EXPECT_EQ(again->files.size(), 1u);

  // Entry i is stamped 100 + i, except p7 with 100 - 50 = 50. That makes p7 the oldest by time
  // though not the first added, so the eviction has to go by the stamp and not by insertion order.
  for (int i = 0; i < 32; ++i) parked.park(fmt::format("p{}", i), {}, nullptr, id, 100 + (i == 7 ? -50 : i));
  parked.park("p-new", {}, nullptr, id, 500);
  EXPECT_EQ(parked.size(), 32u);
  EXPECT_FALSE(parked.holds("p7"));
  EXPECT_TRUE(parked.holds("p-new"));

  // Seen again: a peer that joined the roster since is dropped, not retried.
  parked.park("later-roster", {}, nullptr, id, 600);
  standing.roster = {"later-roster"};
  EXPECT_FALSE(resume_for_peer(parked, standing, "later-roster", [](ParkedRetryJob) {}));
  EXPECT_FALSE(parked.holds("later-roster"));
  EXPECT_FALSE(resume_for_peer(parked, standing, "nobody", [](ParkedRetryJob) {}));

  // `park` itself asks nothing about the peer, but `resume_for_peer` does, so p5 has to be paired
  // before it can be retried.
  standing.paired_peers.insert("p5");
  std::promise<std::string> retried;
  auto seen = retried.get_future();
  EXPECT_TRUE(resume_for_peer(parked, standing, "p5", [&retried](ParkedRetryJob job) {
    retried.set_value(job.peer_device_id);
  }));
  // The job may run on another thread and writes to a local promise by reference, so the test
  // waits for it before going on.
  ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(seen.get(), "p5");
  EXPECT_FALSE(parked.holds("p5"));
}

// A send parked because it outwaited its path was told it waits, not that
// it failed: the failure it holds back is told once, when it is dropped
// (replaced, evicted, its peer no longer one to retry for); a retry of it
// still has that failure to tell.
TEST(ParkedSends, AWaitingSendsFailureIsToldOnlyWhenItWillNotRunAgain) {
  ParkedSessions parked;
  Standing standing;
  standing.paired_peers = {"paired", "roster"};
  // Built the way a session words its failure; the last check shows the text that reaches the
  // listener.
  const PnError waited = session_failure_text(std::string(kWaitedTooLong) + ": peer-away");
  Id16 first{}, second{};
  first.fill(1);
  second.fill(2);
  auto sink = std::make_shared<test::sender::RecordingSink>();
  // `drop` is what happens to the parked send, and `told` is how many failure reports parking and
  // dropping add together.
  struct Case {
    const char* name;
    std::function<void()> drop;
    std::size_t told;
  };
  const std::vector<Case> cases = {
      {"replaced by a newer send to the peer",
       [&] { park_failed_send(parked, standing, "paired", {}, nullptr, second, 20); }, 1},
      {"its peer is no one to park for", [&] {}, 1},
      {"its peer joined the roster before it was seen again",
       [&] {
         standing.roster = {"paired"};
         EXPECT_FALSE(resume_for_peer(parked, standing, "paired", [](ParkedRetryJob) {}));
         // Cleared again, or the "retried" row and the resume after the loop would be turned down
         // as for a roster member.
         standing.roster.clear();
       },
       1},
      {"retried", [&] {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Discards what the row before left, such as the replacement parked without a listener, so
    // each row starts with no entry for the peer.
    parked.take("paired");
    const std::size_t before = sink->count_of("failed");
    // An unpaired peer cannot be parked for, so that row's failure is told by the park call itself
    // and its `drop` has nothing to do.
    const std::string peer = std::string(c.name) == "its peer is no one to park for" ? "stranger" : "paired";
    const bool kept = park_failed_send(parked, standing, peer, {}, sink, first, 10, {}, waited);
    EXPECT_EQ(kept, peer == "paired");
    if (kept) EXPECT_EQ(sink->count_of("failed"), before);  // not while it waits
    c.drop();
    EXPECT_EQ(sink->count_of("failed") - before, c.told);
  }
  std::promise<bool> told;
  auto job_told = told.get_future();
  // Uses the entry the "retried" row left behind. The job says the failure is still untold, so
  // whoever runs the retry has to report it if that fails too.
  EXPECT_TRUE(resume_for_peer(parked, standing, "paired",
                              [&told](ParkedRetryJob job) { told.set_value(job.failure_told); }));
  ASSERT_EQ(job_told.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(job_told.get());
  // The sum of the `told` column, 1 + 1 + 1 + 0: neither waiting nor handing the send to a retry
  // adds a report.
  EXPECT_EQ(sink->count_of("failed the transfer waited too long for a connection: peer-away"), 3u);
}

}  // namespace
}  // namespace pn::sessions
