/*
 * Drives the pair-state service through a rig that owns a hand-moved clock, a temporary directory
 * and storage whose writes can be made to fail. Control goes from enqueue() into an outbox kept in
 * memory and in a file, then through a flush onto a recording wire, whose messages are decoded
 * back to their kinds. A restart is played by swapping in a new service over the same clock and
 * storage, so whatever survives came from the file, and only once start() has been called. The
 * later tests leave the outbox and use the same rig for heartbeat pacing, awaited nonces and
 * strikes.
 */
#include "session/pair_state/pair_state_service.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "support/failing_storage.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn::pair_state {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kPairStateServicePeer(64, 'a');
const std::string kOther(64, 'b');

// Records what is sent; fails every send from `fail_from` on.
struct SentLines final : ControlTransport {
  std::vector<ControlMessage> sent;
  // With SIZE_MAX no send fails, since the count of sent messages never gets there.
  std::size_t fail_from = SIZE_MAX;
  // The check comes before the push, so a failed message is not recorded and the count stops
  // growing. With fail_from at 1 the first send sees 0 and passes, the second sees 1 and fails,
  // and so does each later one until fail_from is raised.
  asio::awaitable<Status> send(const ControlMessage& m) override {
    if (sent.size() >= fail_from) co_return fail(ErrorKind::Transport, "wire down");
    sent.push_back(m);
    co_return Status{};
  }
  asio::awaitable<Result<ControlMessage>> recv() override { co_return fail(ErrorKind::Transport, "none"); }
};

struct PairStateServiceRig {
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'750'000'000'000);
  std::shared_ptr<test::FailingStorage> storage = std::make_shared<test::FailingStorage>(dir.path());
  // The initializer calls fresh(), which reads clock and storage, so both must stay declared above
  // this member.
  std::unique_ptr<PairStateService> service = fresh();

  // Does not call start(): a test that wants the saved notices back has to do so itself.
  std::unique_ptr<PairStateService> fresh() { return std::make_unique<PairStateService>(clock, storage); }
  // Runs the flush to its end on a private io_context, so the caller can check the wire as soon as
  // this returns. The detached token drops the coroutine's outcome, which leaves the wire and the
  // service's state as the evidence.
  void flush(const std::string& peer, const std::shared_ptr<SentLines>& wire) {
    asio::io_context io;
    asio::co_spawn(io, service->flush_to(peer, wire), asio::detached);
    io.run();
  }
};

// Needs every recorded message to carry a PairStateFrame, as the get_if result is used unchecked.
// A payload that does not decode shows up as "?" and so breaks the comparison instead of vanishing
// from it.
std::vector<std::string> kinds_sent(const SentLines& wire) {
  std::vector<std::string> out;
  for (const auto& m : wire.sent) {
    auto d = decode_pair_state(m.get_if<control::PairStateFrame>()->payload);
    out.emplace_back(d ? kind_text(d->kind) : "?");
  }
  return out;
}

TEST(PairStateService, TheOutboxKeepsOneNoticeOfEachKindAndItsAgeAcrossARestart) {
  PairStateServiceRig rig;
  rig.service->enqueue(kPairStateServicePeer, {Kind::Unpair, {1}, {2}});
  rig.service->enqueue(kPairStateServicePeer, {Kind::Unpair, {3}, {4}});  // replaces the first
  // The gap gives the two notices different ages, so that expiry can later take one and leave the
  // other.
  rig.clock->advance(10h);
  rig.service->enqueue(kPairStateServicePeer, {Kind::PairCheck, {5}, {}});
  EXPECT_EQ(rig.service->depth(), 2u);
  ASSERT_TRUE(std::filesystem::exists(rig.dir / std::string(kOutboxFile)));

  // A restart 13 h later: the unpair is 23 h old, the check 13 h.
  rig.clock->advance(13h);
  rig.service = rig.fresh();
  EXPECT_EQ(rig.service->depth(), 0u);  // nothing before the start
  rig.service->start();
  EXPECT_EQ(rig.service->pending(),
            (std::vector<std::pair<std::string, std::vector<std::string>>>{{kPairStateServicePeer, {"unpair", "pair-check"}}}));

  // An hour on the unpair is 24 h old and gone; the check stays.
  rig.clock->advance(1h);
  // 10 h + 13 h + 1 h puts the unpair at exactly 24 h, so the limit itself already counts as
  // expired. The check is 14 h old. Nothing but the clock moved since the last call, so depth()
  // itself goes by the present time.
  EXPECT_EQ(rig.service->depth(), 1u);
  EXPECT_TRUE(rig.service->has_live(kPairStateServicePeer));
  auto wire = std::make_shared<SentLines>();
  rig.flush(kPairStateServicePeer, wire);
  EXPECT_EQ(kinds_sent(*wire), std::vector<std::string>{"pair-check"});
  EXPECT_FALSE(rig.service->has_live(kPairStateServicePeer));

  // What a restart reads now is empty.
  rig.service = rig.fresh();
  // The delivered check must be gone from the file as well, or this start would load it and send
  // it twice.
  rig.service->start();
  EXPECT_EQ(rig.service->depth(), 0u);
}

TEST(PairStateService, AFlushStopsAtTheFirstFailedSendAndKeepsTheRest) {
  PairStateServiceRig rig;
  rig.service->enqueue(kPairStateServicePeer, {Kind::Unpair, {1}, {2}});
  rig.service->enqueue(kPairStateServicePeer, {Kind::PairCheck, {3}, {}});
  rig.service->enqueue(kOther, {Kind::Unpair, {1}, {2}});
  auto wire = std::make_shared<SentLines>();
  wire->fail_from = 1;
  rig.flush(kPairStateServicePeer, wire);
  EXPECT_EQ(kinds_sent(*wire), std::vector<std::string>{"unpair"});
  // Three were queued and one went out: the refused check and the other peer's unpair remain.
  EXPECT_EQ(rig.service->depth(), 2u);

  // The failed write of the file leaves the notice in memory, sendable later.
  rig.storage->fail_writes_of(std::string(kOutboxFile));
  wire->fail_from = SIZE_MAX;
  rig.flush(kPairStateServicePeer, wire);
  // The wire still holds the first flush's message, so a single "unpair" here shows that the
  // second flush did not send it again.
  EXPECT_EQ(kinds_sent(*wire), (std::vector<std::string>{"unpair", "pair-check"}));
  EXPECT_FALSE(rig.service->has_live(kPairStateServicePeer));
  EXPECT_TRUE(rig.service->has_live(kOther));

  // Writes must work again before forget_peer(), or the restart below would read what the last
  // successful write left behind.
  rig.storage->heal();
  rig.service->forget_peer(kOther);
  EXPECT_EQ(rig.service->depth(), 0u);
  rig.service = rig.fresh();
  rig.service->start();
  EXPECT_EQ(rig.service->depth(), 0u);
}

TEST(PairStateService, TheOutboxHoldsAtMost256PeersAndTakesTheNewest) {
  PairStateServiceRig rig;
  // In memory only: 257 rewrites of the file would cost seconds.
  rig.storage->fail_writes_of(std::string(kOutboxFile));
  test::LogCapture logs;
  std::vector<std::string> peers;
  for (int i = 0; i < 257; ++i) {
    // Pads the number with zeros to 64 characters, so each turn makes a new peer id of the usual
    // length.
    peers.push_back(fmt::format("{:064}", i));
    rig.service->enqueue(peers.back(), {Kind::Unpair, {1}, {2}});
  }
  // The 257th peer was accepted, so an earlier one had to give way.
  EXPECT_EQ(rig.service->depth(), 256u);
  EXPECT_TRUE(rig.service->has_live(peers.back()));
  EXPECT_EQ(logs.with_message("the pair-state outbox could not be written; its notices live in memory until the next "
                              "change")
                .size(),
            257u);
}

TEST(PairStateService, HeartbeatsArePacedAndAProvenAnswerSettlesTheCheckAndTheStrikes) {
  PairStateServiceRig rig;
  EXPECT_TRUE(rig.service->claim_heartbeat(kPairStateServicePeer));
  rig.clock->advance(29'999ms);
  EXPECT_FALSE(rig.service->claim_heartbeat(kPairStateServicePeer));
  // Reaches 30,000 ms after the first claim. The refused claim at 29,999 ms must not restart the
  // pace, or this one would be refused too.
  rig.clock->advance(1ms);
  EXPECT_TRUE(rig.service->claim_heartbeat(kPairStateServicePeer));

  EXPECT_FALSE(rig.service->awaited_nonce(kPairStateServicePeer));
  std::array<std::uint8_t, 16> nonce{};
  nonce.fill(7);
  rig.service->await_answer(kPairStateServicePeer, nonce);
  EXPECT_EQ(rig.service->awaited_nonce(kPairStateServicePeer), nonce);
  // Awaiting an answer does not count as an attempt.
  rig.clock->advance(30s);
  EXPECT_TRUE(rig.service->claim_heartbeat(kPairStateServicePeer));

  // Leaves one strike behind, so that the answer has something to clear besides the nonce.
  EXPECT_FALSE(rig.service->strike(kPairStateServicePeer, "c1"));
  rig.service->answered(kPairStateServicePeer);
  EXPECT_FALSE(rig.service->awaited_nonce(kPairStateServicePeer));
  EXPECT_TRUE(rig.service->strikes().empty());
}

TEST(PairStateService, TheThirdDistinctConnectionFiresTheStrikesOnce) {
  PairStateServiceRig rig;
  struct Step {
    const char* conn;
    bool fires;
    std::uint32_t left;  // strikes kept after the step
  };
  // A repeated connection adds nothing: c1 twice leaves 1, c2 makes 2, and c3 is the third
  // distinct one, which fires and empties the count. The last c3 starts again at 1, so firing also
  // forgets which connections were seen.
  const Step steps[] = {{"c1", false, 1}, {"c1", false, 1}, {"c2", false, 2}, {"c3", true, 0}, {"c3", false, 1}};
  for (const auto& st : steps) {
    EXPECT_EQ(rig.service->strike(kPairStateServicePeer, st.conn), st.fires) << st.conn;
    const auto kept = rig.service->strikes();
    // A peer without strikes is absent from the list, hence the 0 for an empty one. Only one peer
    // is struck here, so the front entry is that peer's.
    EXPECT_EQ(kept.empty() ? 0u : kept.front().second, st.left) << st.conn;
  }
  rig.service->forget_peer(kPairStateServicePeer);
  EXPECT_TRUE(rig.service->strikes().empty());
}

}  // namespace
}  // namespace pn::pair_state
