// The receive control loop over an in-memory control pipe, in virtual time:
// probe and progress answers, blocked reports and the stall limit, cancels,
// and verdicts that survive a failed send.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/crypto/probe.hpp"
#include "services/sessions/receiver/control_loop.hpp"
#include "support/control_pipe.hpp"
#include "loop_driver.hpp"
#include "receiver_fixture.hpp"

namespace pn::sessions {
namespace {

using namespace std::chrono_literals;

// These 32 hex digits decode to the 16-byte session id that LoopRun puts in its record. Messages
// carry the text form, so one with other digits belongs to another session.
const std::string kControlLoopSid = "00112233445566778899aabbccddeeff";

// Turns callbacks into short strings in call order, so a test can compare the whole sequence at
// once. Start, progress and saved-file callbacks leave no entry, so a match on calls says nothing
// about them.
class LoopListener final : public IncomingSessionListener {
 public:
  void on_session_started(IncomingSessionInfo, std::vector<FileMeta>, pn::CommittedOffsets) override {}
  void on_progress(TransferProgress) override {}
  void on_file_saved(std::string, std::string, std::filesystem::path) override {}
  void on_transfer_blocked(std::string, std::string reason, bool by_peer) override {
    calls.push_back("blocked " + reason + (by_peer ? " peer" : " local"));
  }
  void on_transfer_resumed(std::string, std::uint64_t offset) override {
    calls.push_back("resumed " + std::to_string(offset));
  }
  void on_guided_step(std::string, GuidedStep) override { calls.push_back("step"); }
  void on_session_failed(std::string, PnError e) override { calls.push_back("failed " + e.message()); }
  void on_transfer_cancelled(std::string, bool by_peer) override {
    calls.push_back(std::string("cancelled ") + (by_peer ? "peer" : "local"));
  }
  std::vector<std::string> calls;
};

// Holds progress figures that a test may change between drives of the loop. It keeps no session
// key and answers nullopt for one, so the key for probes has to come from the control context.
class FakeDataPath final : public ReceiveDataPath {
 public:
  Status register_session_key(const SessionId16&, const crypto::SecretKey32&) override { return {}; }
  std::optional<crypto::SecretKey32> session_key(const SessionId16&) override { return std::nullopt; }
  void register_peer_identity(const SessionId16&, const PeerIdentity&) override {}
  void register_sink(const SessionId16&, std::shared_ptr<ReceiveSink>) override {}
  // Entries are keyed by the hex text of the file id. An id with no entry gives nullopt, which the
  // loop answers with a Progress of zeros.
  std::optional<transfer::BlockProgress> committed_progress(const SessionId16&, const SessionId16& file) override {
    auto it = files.find(encoding::to_hex(file));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  void session_ended(const SessionId16&) override {}
  std::map<std::string, transfer::BlockProgress> files;
};

// A wire whose sends fail after `ok_sends` successes; receives never end.
class FailingSends final : public ControlTransport {
 public:
  explicit FailingSends(int ok_sends) : left_(ok_sends) {}
  asio::awaitable<Status> send(const ControlMessage& m) override {
    // The count is tested before it drops: with ok_sends 1 the first send sees 1 and passes, the
    // second sees 0 and fails, and so does each one after it. A failed message is not added to
    // sent.
    if (left_-- <= 0) co_return fail(ErrorKind::Transport, "send failed");
    sent.push_back(*m.to_json());
    co_return Status{};
  }
  asio::awaitable<Result<ControlMessage>> recv() override { co_return fail(ErrorKind::Transport, "closed"); }
  std::vector<std::string> sent;

 private:
  int left_;
};

// The loop's context and the expected proofs are both built from this key, so the two sides of the
// probe agree only if they derive the same values from it.
crypto::SecretKey32 session_key() {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x42);
  return crypto::SecretKey32(k);
}

// One receive loop with its wire, clock and collaborators. Replace record, history or on_settled
// before start(), which copies them into the loop's context; a later assignment would not reach
// the running loop. Contents behind the shared pointers can still be changed while it runs.
struct LoopRun {
  boost::asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<test::ControlPipeEnd> sender, receiver;
  std::shared_ptr<LoopListener> listener = std::make_shared<LoopListener>();
  std::shared_ptr<FakeDataPath> data = std::make_shared<FakeDataPath>();
  std::shared_ptr<ReceiveSessionRecord> record = std::make_shared<ReceiveSessionRecord>();
  std::shared_ptr<ReceiveHistory> history;
  std::function<void()> on_settled;
  // Empty while the loop runs. Afterwards it holds an error if the session broke on a bad message,
  // true if the transfer was ended by the stall limit, and false if the wire merely closed.
  std::optional<Result<bool>> result;

  LoopRun() {
    std::tie(sender, receiver) = test::make_control_pipe(ctx.get_executor());
    record->listener = listener;
    record->session_id = *encoding::from_hex_array<16>(kControlLoopSid);
  }
  void start() {
    control_loop::ReceiveControlContext c;
    c.transport = receiver;
    c.sink = data;
    c.session = record;
    c.session_key = session_key();
    c.history = history;
    c.on_settled = on_settled;
    c.clock = clock;
    boost::asio::co_spawn(ctx, control_loop::run_receive_control(std::move(c)),
                          [this](std::exception_ptr e, Result<bool> r) {
                            // An exception leaving the loop is thrown again out of the poll that
                            // drives it, so the test fails there instead of waiting for a result
                            // that never comes.
                            if (e) std::rethrow_exception(e);
                            result = std::move(r);
                          });
  }
  // Only queues the send: nothing moves until the context is next polled, so a test can line up
  // several messages and then call settle() once.
  void send(ControlMessage m) {
    boost::asio::co_spawn(ctx, send_boxed(sender, std::move(m)), boost::asio::detached);
  }
  // Lets the loop take what was sent.
  void settle() { test::drive_until(ctx, *clock, [] { return false; }, 10ms, 20); }
  // Decodes everything the receiver end has sent since the pipe was made, not just what is new.
  // Indexes therefore carry on across calls: after four answers, the next one is at index 4.
  std::vector<ControlMessage> answers() {
    std::vector<ControlMessage> out;
    for (const auto& l : receiver->sent_lines()) out.push_back(*ControlMessage::decode_line(l));
    return out;
  }
};

TEST(ReceiveControlLoop, AnswersProbesAndProgressQueries) {
  LoopRun run;
  // The first three numbers come back in the Progress answer below as 1000, 1100 and 3; the
  // fourth, 512, is not sent.
  run.data->files[std::string(32, 'a')] = transfer::BlockProgress{1000, 1100, 3, 512};
  run.start();
  const std::string nonce = "0102030405060708090a0b0c0d0e0f10";
  const auto pk = crypto::probe::probe_key(session_key());
  const auto nonce_bytes = *encoding::from_hex(nonce);
  const std::string proof = encoding::to_hex(crypto::probe::proof(pk, nonce_bytes));
  run.send(ControlMessage(control::ProbeProof{kControlLoopSid, nonce, proof}));
  // The proof is the good one from above, so the refusal comes from the session id and the
  // three-digit nonce, which cannot be decoded to bytes. The loop still answers, echoing the id
  // with an empty ack_proof, and goes on to the queries.
  run.send(ControlMessage(control::ProbeProof{"other-session", "abc", proof}));  // odd nonce: as empty
  run.send(ControlMessage(control::ProgressQuery{kControlLoopSid, std::string(32, 'a')}));
  run.send(ControlMessage(control::ProgressQuery{kControlLoopSid, std::string(32, 'b')}));
  run.settle();
  auto got = run.answers();
  ASSERT_EQ(got.size(), 4u);
  const auto* ok = got[0].get_if<control::ProbeAck>();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->ack_proof,
            encoding::to_hex(crypto::probe::ack_proof(pk, *encoding::from_hex_array<16>(kControlLoopSid), nonce_bytes)));
  const auto* bad = got[1].get_if<control::ProbeAck>();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->session_id, "other-session");
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->ack_proof, "");
  EXPECT_EQ(*got[2].get_if<control::Progress>(), (control::Progress{kControlLoopSid, std::string(32, 'a'), 1000, 1100, 3}));
  EXPECT_EQ(*got[3].get_if<control::Progress>(), (control::Progress{kControlLoopSid, std::string(32, 'b'), 0, 0, 0}));

  // A file id of 31 hex digits ends the session.
  run.send(ControlMessage(control::ProgressQuery{kControlLoopSid, std::string(31, 'a')}));
  run.settle();
  ASSERT_TRUE(run.result);
  // The optional is filled but the Result inside is an error, unlike a cancel or a closed wire,
  // which end with a value.
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().message(), "bad file id in progress-query");
}

TEST(ReceiveControlLoop, BlockedReasonsMapAndOnlyTheFirstIsReported) {
  struct Case {
    std::string sent;
    std::string reported;
  };
  // Matching is exact: a trailing space or capitals make a known reason unrecognised. An empty
  // reason is a case of its own and becomes peer-paused.
  const Case cases[] = {{"", "peer-paused"},         {"wifi-off", "wifi-off"},     {"wifi-off ", "unrecognised"},
                        {"WIFI-OFF", "unrecognised"}, {"radio-stuck", "radio-stuck"}, {"peer-away", "peer-away"}};
  for (const auto& c : cases) EXPECT_EQ(control_loop::map_blocked_reason(c.sent), c.reported) << c.sent;

  LoopRun run;
  run.start();
  run.send(ControlMessage(control::Resumed{kControlLoopSid}));  // nothing held: nothing reported
  run.send(ControlMessage(control::Paused{std::string(32, '0'), "wifi-off"}));  // another session
  run.send(ControlMessage(control::Paused{kControlLoopSid, "bluetooth-off"}));
  run.send(ControlMessage(control::Paused{kControlLoopSid, "wifi-off"}));  // held already: ignored
  run.send(ControlMessage(control::Resume{kControlLoopSid}));
  run.settle();
  // Five messages leave two entries. The first reason stands although wifi-off came later, Resume
  // ends a block that Paused began, and the offset is 0 because no file has progress.
  EXPECT_EQ(run.listener->calls, (std::vector<std::string>{"blocked bluetooth-off peer", "resumed 0"}));
}

// The sender's user paused at 12 MiB: the resume is reported where the
// receiver holds the file, not at the start.
TEST(ReceiveControlLoop, TheSendersResumeCarriesTheCommittedOffset) {
  LoopRun run;
  const std::string file(32, 'b');
  (*run.record->file_sizes.lock())[file] = 64u << 20;
  run.data->files[file] = transfer::BlockProgress{12u << 20, (12u << 20) + 60, 3, 4u << 20};
  run.start();
  run.send(ControlMessage(control::Pause{kControlLoopSid}));
  run.send(ControlMessage(control::Resume{kControlLoopSid}));
  run.settle();
  // A Pause carries no reason and is reported as peer-paused. The offset is the second progress
  // number, 12,582,912 + 60 = 12,582,972, not the first.
  EXPECT_EQ(run.listener->calls, (std::vector<std::string>{"blocked peer-paused peer",
                                                           "resumed " + std::to_string((12u << 20) + 60)}));
}

TEST(ReceiveControlLoop, ABlockedTransferWithNoGrowthForTwoMinutesEndsWithTheStallText) {
  LoopRun run;
  run.start();
  run.send(ControlMessage(control::Paused{kControlLoopSid, "wifi-off"}));
  run.settle();
  // Taken after settle(), so up to 200 ms after the loop saw the pause. The wait measured from
  // here is therefore slightly shorter than the real one, which keeps the 130 s below clear of the
  // limit.
  const std::int64_t paused_at = run.clock->monotonic_ms();
  run.send(ControlMessage(control::Resumed{kControlLoopSid}));
  run.settle();
  // The clock keeps running through the resume: a second pause 130 s after the first fails at once.
  test::drive_until(run.ctx, *run.clock, [&] { return run.clock->monotonic_ms() - paused_at >= 130'000; }, 1000ms, 200);
  // More than two minutes have passed without growth, yet the session lives: the limit does not
  // end a transfer that is not blocked at the time.
  ASSERT_FALSE(run.result);
  run.send(ControlMessage(control::Paused{kControlLoopSid, "peer-away"}));
  // The budget is 100 steps of 50 ms, or 5 s. If the second pause had started a new two-minute
  // wait, the result would still be empty here.
  test::drive_until(run.ctx, *run.clock, [&] { return run.result.has_value(); }, 50ms, 100);
  ASSERT_TRUE(run.result);
  ASSERT_TRUE(*run.result);
  EXPECT_TRUE(**run.result);
  // The text names the reason of the pause in force at the end, peer-away, not that of the pause
  // that started the clock.
  EXPECT_EQ(run.listener->calls.back(), "failed the transfer waited too long for a connection: peer-away");
}

TEST(ReceiveControlLoop, GrowthRestartsTheStallClock) {
  LoopRun run;
  run.data->files[std::string(32, 'a')] = transfer::BlockProgress{0, 0, 0, 512};
  run.record->file_sizes.lock()->emplace(std::string(32, 'a'), 4096);
  run.start();
  run.send(ControlMessage(control::Paused{kControlLoopSid, "internet-off"}));
  run.settle();
  const std::int64_t start = run.clock->monotonic_ms();
  test::drive_until(run.ctx, *run.clock, [&] { return run.clock->monotonic_ms() - start >= 100'000; }, 1000ms, 200);
  // Growth arrives about 100 s into the block, before the two minutes are up. At the 200 s check
  // below, a clock counted from the pause alone would have run out 80 s earlier.
  run.data->files[std::string(32, 'a')] = transfer::BlockProgress{512, 532, 1, 512};
  test::drive_until(run.ctx, *run.clock, [&] { return run.clock->monotonic_ms() - start >= 200'000; }, 1000ms, 200);
  EXPECT_FALSE(run.result) << "bytes came within the window";
  test::drive_until(run.ctx, *run.clock, [&] { return run.result.has_value(); }, 1000ms, 200);
  ASSERT_TRUE(run.result);
  // The end comes near 240 s, not 220 s: growth at 100 s does not start a new window at that
  // moment. The first 120 s window ends with progress seen, and a second full window then passes
  // without any. The second either way allows for the 1000 ms steps.
  EXPECT_GE(run.clock->monotonic_ms() - start, 239'000);
  EXPECT_LE(run.clock->monotonic_ms() - start, 241'000);
  EXPECT_EQ(run.listener->calls.back(), "failed the transfer waited too long for a connection: internet-off");
}

TEST(ReceiveControlLoop, CancelsFromEitherSide) {
  {
    LoopRun run;
    run.start();
    run.send(ControlMessage(control::Cancel{std::string(32, '1'), std::nullopt}));  // another session
    run.send(ControlMessage(control::Cancel{kControlLoopSid, std::string("user")}));
    run.settle();
    ASSERT_TRUE(run.result && *run.result);
    EXPECT_EQ(run.listener->calls, (std::vector<std::string>{"cancelled peer"}));
  }
  {
    LoopRun run;
    run.start();
    // Nothing is notified here, so the loop has to find the value on a later pass; settle() gives
    // it 200 ms of virtual time for that.
    run.record->local_cancel.store(1);
    run.settle();
    ASSERT_TRUE(run.result && *run.result);
    EXPECT_EQ(run.listener->calls, (std::vector<std::string>{"cancelled local"}));
    auto got = run.answers();
    // A local cancel is also told to the sender, in exactly one message, before the loop ends.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0].get_if<control::Cancel>(), (control::Cancel{kControlLoopSid, std::string("user")}));
  }
}

TEST(ReceiveControlLoop, VerdictsReachTheSenderAndAFailedSendKeepsTheUnsent) {
  LoopRun run;
  run.start();
  run.settle();
  // Both maps are keyed by file id. The saved path stays on this side, while the failure reason
  // travels in the FileFailed message. No notify follows, so these go out on the loop's own next
  // pass.
  run.record->completed.lock()->emplace(std::string(32, 'a'), "/tmp/a");
  run.record->failed.lock()->emplace(std::string(32, 'b'), "sha256-mismatch");
  run.settle();
  auto got = run.answers();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[0].get_if<control::FileVerified>(), (control::FileVerified{kControlLoopSid, std::string(32, 'a')}));
  EXPECT_EQ(*got[1].get_if<control::FileFailed>(), (control::FileFailed{kControlLoopSid, std::string(32, 'b'), "sha256-mismatch"}));

  // Three verdicts, the second send fails: the second and third stay queued.
  boost::asio::io_context ctx;
  auto wire = std::make_shared<FailingSends>(1);
  ReceiveSessionRecord record;
  record.session_id = *encoding::from_hex_array<16>(kControlLoopSid);
  // With one good send, file 1 goes out and leaves the map, while 2 and 3 remain. An entry may be
  // dropped only once its send has succeeded, or the sender would never learn that verdict.
  for (char c : {'1', '2', '3'}) record.completed.lock()->emplace(std::string(32, c), "p");
  std::optional<Status> flushed;
  boost::asio::co_spawn(ctx, control_loop::flush_verifications(wire, record), [&](std::exception_ptr e, Status s) {
    if (e) std::rethrow_exception(e);
    flushed = s;
  });
  // This limit is real time, not the manual clock's; run_for returns earlier once the context has
  // no work left.
  ctx.run_for(5s);
  ASSERT_TRUE(flushed);
  EXPECT_FALSE(*flushed);
  EXPECT_EQ(wire->sent.size(), 1u);
  auto left = *record.completed.lock();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains(std::string(32, '2')) && left.contains(std::string(32, '3')));
}

// The sink records a verdict while the sender says nothing: it goes out at
// once, not when the loop's wait for the next line runs out; a line that
// arrives together with a verdict is answered too.
TEST(ReceiveControlLoop, AVerdictIsToldWithoutWaitingOutThePass) {
  LoopRun run;
  run.data->files[std::string(32, 'c')] = transfer::BlockProgress{10, 30, 1, 512};
  run.start();
  run.settle();
  // Unlike settle(), this polls without moving the clock, so a verdict that had to wait for a
  // timeout would not be sent and the counts below would fail.
  const auto now = [&] {
    run.ctx.poll();
    run.ctx.restart();
  };
  run.record->completed.lock()->emplace(std::string(32, 'a'), "/tmp/a");
  run.record->verdicts.notify_all();
  now();  // no virtual time passes
  auto got = run.answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].get_if<control::FileVerified>(), (control::FileVerified{kControlLoopSid, std::string(32, 'a')}));

  // The query and the verdict are both pending before the next poll, so the loop finds them
  // together. Waking for one must not discard the line already read for the other.
  run.send(ControlMessage(control::ProgressQuery{kControlLoopSid, std::string(32, 'c')}));
  run.record->failed.lock()->emplace(std::string(32, 'b'), "sha256-mismatch");
  run.record->verdicts.notify_all();
  now();
  got = run.answers();
  ASSERT_EQ(got.size(), 3u);
  // Skips the FileVerified already checked. The two new messages may come in either order, so they
  // are looked up by type instead of by index.
  std::vector<ControlMessage> later(got.begin() + 1, got.end());
  const auto failed = std::find_if(later.begin(), later.end(), [](const auto& m) { return m.template get_if<control::FileFailed>(); });
  const auto answer = std::find_if(later.begin(), later.end(), [](const auto& m) { return m.template get_if<control::Progress>(); });
  ASSERT_NE(failed, later.end());
  ASSERT_NE(answer, later.end()) << "the query that came with the verdict was dropped";
  EXPECT_EQ(*failed->get_if<control::FileFailed>(), (control::FileFailed{kControlLoopSid, std::string(32, 'b'), "sha256-mismatch"}));
  EXPECT_EQ(*answer->get_if<control::Progress>(), (control::Progress{kControlLoopSid, std::string(32, 'c'), 10, 30, 1}));
}

// What the session held only for its data goes once the receive settles,
// after the last verdict is on the wire (the sender waits for it), while
// the loop still reads the wire; once, whatever comes after.
TEST(ReceiveControlLoop, TheSettledHookRunsOnceAfterTheLastVerdictIsOut) {
  test::ReceiverFixture f;
  LoopRun run;
  // Replaces the record the constructor filled, so this run uses the fixture's session id and not
  // kControlLoopSid; the query further down has to take its id from the record.
  run.record = f.record;
  run.history = f.history;
  std::vector<std::size_t> sent_at_call;
  // Notes how many lines were already on the wire at the moment of the call, so one vector shows
  // both how often the hook ran and whether it ran too early.
  run.on_settled = [&] { sent_at_call.push_back(run.receiver->sent_lines().size()); };
  run.start();
  run.settle();
  {
    auto sink = f.sink();
    sink->handle(sessions::sink_event::FilesOffered{f.record->session_id, {f.file(1, "a.txt", 3), f.file(2, "b.txt", 1)}});
    sink->handle(sessions::sink_event::FileCompleted{test::id16(1), "a.txt", f.partial(1, "aaa")});
    run.settle();
    EXPECT_TRUE(sent_at_call.empty()) << "called with a file still in flight";
    sink->handle(sessions::sink_event::FileCompleted{test::id16(2), "b.txt", f.partial(2, "b")});
  }
  run.settle();
  // One entry means one call, and its value 2 means both verdicts had been sent by then. A hook
  // run before the last send would have noted 1 or less.
  ASSERT_EQ(sent_at_call, std::vector<std::size_t>{2});
  const std::string sid = encoding::to_hex(f.record->session_id);
  run.send(ControlMessage(control::ProgressQuery{sid, test::hex16(1)}));
  run.settle();
  // Two verdicts and one progress answer make three.
  EXPECT_EQ(run.answers().size(), 3u) << "the wire is read on after the settle";
  EXPECT_EQ(sent_at_call.size(), 1u);
  EXPECT_FALSE(run.result);
}

TEST(ReceiveControlLoop, AClosedWireEndsTheLoopAsNotFinished) {
  LoopRun run;
  run.start();
  run.receiver->close_incoming();
  run.settle();
  ASSERT_TRUE(run.result && *run.result);
  // False sets this apart from a stall, which ends with true: the wire went away, but the transfer
  // was not brought to an end.
  EXPECT_FALSE(**run.result);
}

TEST(ReceiveControlLoop, PathDecisionTimeoutReport) {
  LoopListener l;
  control_loop::report_path_decision_timeout(l, kControlLoopSid);
  // The report goes straight to the listener as a failure, with no loop or wire involved; the 120s
  // is part of the fixed text expected here, and no time is measured.
  EXPECT_EQ(l.calls, (std::vector<std::string>{"failed nobody settled which path to take within 120s"}));
}

}  // namespace
}  // namespace pn::sessions
