// A running session's move to a WebRTC data channel: each offer answered
// on the session's wire and kept, the new channel served through the
// receiver's data-path handler, and a failed answer that leaves the session
// where it was.
#include "services/nearby/recv/webrtc_migration.hpp"

#include <gtest/gtest.h>

#include "services/nearby/recv/group_hold.hpp"
#include "services/sessions/receiver/control_loop.hpp"
#include "support/log_capture.hpp"
#include "webrtc_fixture.hpp"

namespace pn::nearby::recv {
namespace {

using test::WebrtcReceiver;

// The count is a reference into the test, so it can still be read after the hold has let go of the
// group. The integer must therefore outlive every group made from it.
class CountingGroup final : public group_hold::HeldGroup {
 public:
  explicit CountingGroup(int& released) : released_(released) {}
  void release() override { ++released_; }

 private:
  int& released_;
};

struct Migration : WebrtcReceiver {
  // Built once per fixture, after the base has set up rx, receiver_wire and sid, which it needs.
  // Later offers in one test reach this same handler, which is why receivers() can grow from one
  // offer to the next.
  std::shared_ptr<sessions::control_loop::MigrationHandler> handler =
      migration_for(*rx, receiver_wire, sid);
  // The cast is unchecked: it relies on migration_for having returned a MidSessionMigration. The
  // test that clears rx->webrtc stays with the base pointer and doesn't come through here.
  MidSessionMigration& migration() { return static_cast<MidSessionMigration&>(*handler); }

  // Runs one offer to its end on the fixture's context, so a test can check the effects as soon as
  // this returns. ASSERT_TRUE leaves only this helper on failure; the calling test is marked
  // failed but goes on.
  void offer(std::string sdp) {
    bool done = false;
    boost::asio::co_spawn(
        ctx,
        [this, sdp = std::move(sdp), &done]() -> boost::asio::awaitable<void> {
          auto op = handler->on_offer(control::WebrtcOffer{std::string(kSid), sdp}, receiver_wire);
          co_await std::move(op);
          done = true;
        },
        boost::asio::detached);
    drive([&] { return done; });
    ASSERT_TRUE(done);
  }
};

TEST(MidSessionMigration, NoAnsweringServiceRefusesTheOfferOnTheWire) {
  WebrtcReceiver f;
  // Cleared before migration_for runs, so the handler is built for a receiver that cannot answer.
  // It must still be non-null, because the refusal on the wire is the handler's own work.
  f.rx->webrtc = nullptr;
  auto handler = migration_for(*f.rx, f.receiver_wire, f.sid);
  ASSERT_NE(handler, nullptr);
  bool done = false;
  boost::asio::co_spawn(
      f.ctx,
      [&]() -> boost::asio::awaitable<void> {
        auto op = handler->on_offer(control::WebrtcOffer{std::string(WebrtcReceiver::kSid), "sdp"}, f.receiver_wire);
        co_await std::move(op);
        done = true;
      },
      boost::asio::detached);
  f.drive([&] { return done; });
  ASSERT_TRUE(done);
  // The sender hears at once that the server-p2p rung is declined.
  const auto lines = f.receiver_wire->sent_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Fragments are matched instead of the whole line, so the order of the JSON fields and any
  // further fields don't matter here.
  EXPECT_NE(lines[0].find("\"path-switch\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"path\":\"server-p2p\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"reason\":\"peer-declined\""), std::string::npos) << lines[0];
}

TEST(MidSessionMigration, TwoOffersAreBothAnsweredAndKeptAndTheChannelServes) {
  Migration m;
  int released = 0;
  // Held under the same session id that the offer carries, and before the first offer, so that the
  // move finds something to release.
  group_hold::hold(std::string(WebrtcReceiver::kSid), std::make_shared<CountingGroup>(released));
  m.offer("first");
  EXPECT_EQ(released, 1);  // the held direct link goes with the move
  m.offer("second");
  EXPECT_EQ(m.answering->offers, (std::vector<std::string>{"first", "second"}));
  // The second offer adds a receiver and does not replace the first: both stay counted, and below
  // the first connection is still open.
  EXPECT_EQ(m.migration().receivers(), 2u);
  EXPECT_EQ(m.answering->sessions.at(1), m.sid);

  // The migrated channel lands blocks in the session's upload registry.
  auto a = m.source(2500, 1024, 3);
  auto prepared = m.prepare({test::desc_of(a, "moved.bin")});
  m.drive([&] { return prepared->has_value(); });
  ASSERT_TRUE(prepared->value()) << prepared->value().error();
  auto up = m.upload(a, prepared->value()->at(encoding::to_hex(a.file_id)), 0, a.block_count());
  m.drive([&] { return up->has_value(); });
  ASSERT_TRUE(up->value()) << up->value().error();
  // Asked of the registry under the session's id, not of the channel, which shows that blocks
  // arriving over the new channel count for the running session.
  auto progress = m.registry->resume_point(m.sid, a.file_id);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->committed_blocks, a.block_count());
  EXPECT_EQ(m.answering->connections.at(0)->closed, 0);  // kept while the session lives

  // A streamed upload is claimed in the registry with the file's token; the
  // pass-through requests are not the registry's and answer 0.
  auto b = m.source(100, 1024, 4);
  auto again = m.prepare({test::desc_of(b, "streamed.bin")});
  m.drive([&] { return again->has_value(); });
  ASSERT_TRUE(again->value());
  const std::string token = again->value()->at(encoding::to_hex(b.file_id));
  std::vector<transfer::Answer> streams;
  std::vector<std::uint64_t> words;
  boost::asio::co_spawn(
      m.ctx,
      [&, h = m.answering->handlers.at(1)]() -> boost::asio::awaitable<void> {
        // The wrong token goes first to show that its refusal leaves the file claimable: the same
        // file id is then accepted with the token that prepare gave out.
        const std::vector<std::string> tokens{"wrong", token};
        for (const auto& t : tokens) {
          transfer::StreamBeginRequest request{b.file_id, 0, t};
          auto op = h->stream_begin(std::move(request));
          streams.push_back(co_await std::move(op));
        }
        auto one = h->pass_through_one(5);
        words.push_back(co_await std::move(one));
        auto pair = h->pass_through_pair(6, 7);
        words.push_back(co_await std::move(pair));
      },
      boost::asio::detached);
  // The words are pushed after both stream answers in the same coroutine, so two words mean that
  // all four calls have returned.
  m.drive([&] { return words.size() == 2; });
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].error(), "invalid-token");
  EXPECT_TRUE(streams[1]);
  EXPECT_EQ(words, (std::vector<std::uint64_t>{0, 0}));
}

// Counts only the two endings the test tells apart, failure and cancel. The other callbacks are
// empty because the interface requires them.
class FailListener final : public IncomingSessionListener {
 public:
  void on_session_started(IncomingSessionInfo, std::vector<FileMeta>, CommittedOffsets) override {}
  void on_progress(TransferProgress) override {}
  void on_file_saved(std::string, std::string, std::filesystem::path) override {}
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, GuidedStep) override {}
  void on_session_failed(std::string, PnError) override { ++failed; }
  void on_transfer_cancelled(std::string, bool) override { ++cancelled; }
  int failed = 0;
  int cancelled = 0;
};

TEST(MidSessionMigration, AFailedAnswerLeavesTheSessionOnItsPathWithoutAnError) {
  test::LogCapture logs;
  Migration m;
  m.answering->fail_answers = true;
  auto listener = std::make_shared<FailListener>();
  auto record = std::make_shared<sessions::ReceiveSessionRecord>();
  record->listener = listener;
  record->session_id = m.sid;
  sessions::control_loop::ReceiveControlContext c;
  c.transport = m.receiver_wire;
  c.sink = m.data;
  c.session = record;
  c.session_key = m.key;
  // The loop gets the fixture's own handler, so migration().receivers() below shows what the
  // loop's offer did to it.
  c.migration = m.handler;
  c.clock = m.clock;
  std::optional<Result<bool>> result;
  boost::asio::co_spawn(m.ctx, sessions::control_loop::run_receive_control(std::move(c)),
                        [&](std::exception_ptr e, Result<bool> r) {
                          // An exception from the loop is thrown on out of the completion handler,
                          // so it fails the test instead of looking like a loop that is still
                          // running.
                          if (e) std::rethrow_exception(e);
                          result = std::move(r);
                        });
  m.send(ControlMessage(control::WebrtcOffer{std::string(WebrtcReceiver::kSid), "offer"}));
  // The offer reaching the answering service comes before its failure is handled. Settling
  // afterwards gives the loop time to end wrongly, without which the check for an empty result
  // could pass too early.
  m.drive([&] { return !m.answering->offers.empty(); });
  m.settle();
  EXPECT_FALSE(result.has_value());  // the loop goes on
  EXPECT_EQ(m.migration().receivers(), 0u);
  EXPECT_EQ(logs.with_message("mid-session webrtc answer failed — control plane survives").size(), 1u);
  // The control wire still carries the session: a progress query is answered.
  m.send(ControlMessage(control::ProgressQuery{std::string(WebrtcReceiver::kSid), std::string(32, 'a')}));
  m.drive([&] { return !m.sent_to_sender().empty(); });
  ASSERT_EQ(m.sent_to_sender().size(), 1u);
  EXPECT_NE(m.sent_to_sender()[0].get_if<control::Progress>(), nullptr);
  // A cancel is what ends the loop here, and it ends as a success. The listener then has one
  // cancel and no failure, so the failed answer was never reported as a failed session.
  m.send(ControlMessage(control::Cancel{std::string(WebrtcReceiver::kSid), std::string("user")}));
  m.drive([&] { return result.has_value(); });
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(listener->failed, 0);
  EXPECT_EQ(listener->cancelled, 1);
}

}  // namespace
}  // namespace pn::nearby::recv
