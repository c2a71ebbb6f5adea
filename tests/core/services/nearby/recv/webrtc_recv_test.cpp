// The WebRTC receive of a key-exchanged offer, with the answering service
// and the sender's data channel played in process: files land byte for
// byte, consent is asked once per session, the completion loop's deadline,
// unsafe names, control messages and cancels.
#include "services/nearby/recv/webrtc_recv.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "services/nearby/recv/primed.hpp"
#include "support/log_capture.hpp"
#include "webrtc_fixture.hpp"

namespace pn::nearby::recv::webrtc {
namespace {

using namespace std::chrono_literals;
using test::WebrtcReceiver;

// Binary mode keeps the bytes as stored on platforms that translate line ends. A file that cannot
// be opened reads as an empty string, so comparing it with a non-empty source fails the check
// instead of throwing.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string bytes_of(const test::SealedSource& s) { return std::string(s.data.begin(), s.data.end()); }

struct Receive : WebrtcReceiver {
  // Has three layers: empty while the receive runs, an error when it failed (no answer, bad id,
  // deadline), otherwise a bool. True means settled, which includes a refusal and a cancel; false
  // means the wire closed with a file still open.
  std::optional<Result<bool>> result;

  // Starts one receive on the current receiver_wire and returns once it has a channel handler or
  // has already ended. It can be called again on the same fixture, as the retry test does with a
  // new wire.
  void start(bool gate, std::string session_id = std::string(kSid), std::string peer = std::string(64, 'a')) {
    KexedOffer offer;
    offer.receiver.receiver = rx;
    offer.receiver.session_listener = listener;
    offer.receiver.incoming_listener = listener;
    offer.receiver.download_dir = rx->download_dir;
    // The offer is handed over as the primed message and is never sent through the pipe; its sdp
    // is the "v=0 offer" that tests later find in answering->offers.
    offer.primed = prime(receiver_wire, ControlMessage(control::WebrtcOffer{session_id, "v=0 offer"}), {});
    offer.transport = receiver_wire;
    // Moved only after the primed message has copied the id. From here on the parameter is spent,
    // so the template below reads the id, and likewise the peer, from the offer.
    offer.session_id_text = std::move(session_id);
    offer.session_key = key;
    offer.peer_device_id = std::move(peer);
    offer.session_template.session_id = offer.session_id_text;
    offer.session_template.sender_device_id = offer.peer_device_id;
    offer.session_template.sender_name = "Bob's laptop";
    offer.gate = gate;
    boost::asio::co_spawn(ctx, answer_kexed_offer(std::move(offer)), [this](std::exception_ptr e, Result<bool> r) {
      if (e) std::rethrow_exception(e);
      result = std::move(r);
    });
    // A receive that ends before any channel exists, as with a malformed session id, never yields
    // a handler, so the result has to end the wait too.
    drive([this] { return !answering->handlers.empty() || result.has_value(); });
  }
  // Looks up kSid whatever id start was given, so it says nothing about a session started under
  // another id.
  bool registered() { return rx->sessions.lock()->contains(std::string(kSid)); }
  // Prepares the sources, then uploads each whole.
  std::map<std::string, std::string> prepare_ok(const std::vector<std::pair<test::SealedSource, std::string>>& files) {
    std::vector<transfer::FileDesc> descs;
    for (const auto& [s, name] : files) descs.push_back(test::desc_of(s, name));
    auto answer = prepare(std::move(descs));
    // Only the prepare runs here; the blocks are sent by upload_all or upload with the tokens this
    // returns, keyed by the hex file id.
    drive([&] { return answer->has_value(); });
    EXPECT_TRUE(answer->has_value() && answer->value().has_value());
    // EXPECT records a failure but doesn't stop, so this guard keeps a missing or refused answer
    // from being dereferenced. Callers then get an empty map, and their tokens.at throws.
    if (!answer->has_value() || !answer->value()) return {};
    // The three stars go through the shared answer, its optional and the Result to reach the token
    // map.
    return ***answer;
  }
  void upload_all(const test::SealedSource& s, const std::map<std::string, std::string>& tokens) {
    // The range is half open: it starts at block 0 and stops before block_count(), so the whole
    // file goes up in one call. A file without a token throws at the lookup.
    auto up = upload(s, tokens.at(encoding::to_hex(s.file_id)), 0, s.block_count());
    drive([&] { return up->has_value(); });
    ASSERT_TRUE(up->has_value());
    EXPECT_TRUE(up->value()) << up->value().error();
  }
  std::vector<control::FileFailed> file_failed() {
    std::vector<control::FileFailed> out;
    for (auto& m : sent_to_sender())
      if (auto* f = m.get_if<control::FileFailed>()) out.push_back(*f);
    return out;
  }
  std::size_t verified() {
    std::size_t n = 0;
    // The comparison adds 1 for each message that is a FileVerified and 0 for the others.
    for (auto& m : sent_to_sender()) n += m.get_if<control::FileVerified>() != nullptr;
    return n;
  }
};

TEST(WebrtcReceive, UngatedFilesLandByteIdenticalAndTheSessionEndsClean) {
  Receive run;
  run.start(false);
  ASSERT_EQ(run.answering->offers, std::vector<std::string>{"v=0 offer"});
  ASSERT_TRUE(run.registered());
  auto a = run.source(5000, 1024, 1);  // five blocks, the last one short
  auto b = run.source(300, 1024, 2);
  auto tokens = run.prepare_ok({{a, "report.pdf"}, {b, "notes.txt"}});
  ASSERT_EQ(tokens.size(), 2u);
  run.upload_all(a, tokens);
  run.upload_all(b, tokens);
  // Nothing tells the receive to stop: it ends by itself once both prepared files have landed.
  run.drive([&] { return run.result.has_value(); });

  ASSERT_TRUE(run.result);
  ASSERT_TRUE(*run.result) << run.result->error().display();
  EXPECT_TRUE(**run.result);
  EXPECT_EQ(run.listener->count("started Bob's laptop 2 2"), 1u);
  EXPECT_EQ(read_file(run.dir / "downloads" / "report.pdf"), bytes_of(a));
  EXPECT_EQ(read_file(run.dir / "downloads" / "notes.txt"), bytes_of(b));
  EXPECT_EQ(run.listener->saved.size(), 2u);
  EXPECT_EQ(run.verified(), 2u);
  // A finished receive cleans up after itself: the connection is closed exactly once and the
  // session leaves the table, while its history record stays.
  EXPECT_EQ(run.answering->connections.at(0)->closed, 1);
  EXPECT_FALSE(run.registered());
  auto records = run.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status.kind, TransferStatus::Kind::Completed);
  EXPECT_EQ(records[0].path_class, PathClass::ServerP2p);
}

TEST(WebrtcReceive, TwoConcurrentGatedPreparesAskOnceAndFollowTheAnswer) {
  Receive run;
  run.start(true);
  auto a = run.source(2000, 1024, 1);
  auto b = run.source(10, 1024, 2);
  // Neither answer is awaited before the other prepare is made, so both are pending when the
  // consent question comes up.
  auto first = run.prepare({test::desc_of(a, "a.bin")});
  auto second = run.prepare({test::desc_of(b, "b.bin")});
  run.drive([&] { return run.listener->count("consent") > 0; });
  // Settling leaves time for a second question to appear; without it the count of one might only
  // mean that the second prepare had not got that far.
  run.settle();
  EXPECT_EQ(run.listener->count("consent"), 1u);
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(second->has_value());  // waits behind the consent question
  ASSERT_TRUE(run.rx->consents->accept(std::string(WebrtcReceiver::kSid)));
  run.drive([&] { return first->has_value() && second->has_value(); });
  ASSERT_TRUE(first->value()) << first->value().error();
  ASSERT_TRUE(second->value()) << second->value().error();
  EXPECT_EQ(run.listener->count("consent"), 1u);
  // Both prepares' files are the session's: it ends once both landed.
  run.upload_all(a, ***first);
  // The first file is complete, but the second prepare's file is still open, so a receive that
  // counted only the first prepare would end here.
  run.settle();
  EXPECT_FALSE(run.result.has_value());
  run.upload_all(b, ***second);
  run.drive([&] { return run.result.has_value(); });
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_TRUE(**run.result);
  EXPECT_EQ(read_file(run.dir / "downloads" / "a.bin"), bytes_of(a));
  EXPECT_EQ(read_file(run.dir / "downloads" / "b.bin"), bytes_of(b));
  auto records = run.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].files.size(), 2u);  // the second prepare added to the first
  EXPECT_EQ(records[0].status.kind, TransferStatus::Kind::Completed);
}

TEST(WebrtcReceive, ARejectedConsentAnswersTheNextPrepareWithoutAskingAgain) {
  Receive run;
  run.start(true);
  auto a = run.source(100, 1024, 1);
  auto first = run.prepare({test::desc_of(a, "a.bin")});
  run.drive([&] { return run.listener->count("consent") > 0; });
  ASSERT_TRUE(run.rx->consents->decline(std::string(WebrtcReceiver::kSid)));
  run.drive([&] { return first->has_value(); });
  ASSERT_FALSE(first->value());
  EXPECT_EQ(first->value().error(), "nearby session rejected by receiver");
  // The same file is offered once more after the refusal. It gets the same error straight from the
  // remembered decision, and the consent count stays at 1.
  auto again = run.prepare({test::desc_of(a, "a.bin")});
  run.drive([&] { return again->has_value() && run.result.has_value(); });
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(again->value().error(), "nearby session rejected by receiver");
  EXPECT_EQ(run.listener->count("consent"), 1u);
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_TRUE(**run.result);  // a refusal is a finished receive
  EXPECT_FALSE(std::filesystem::exists(run.dir / "downloads" / "a.bin"));
}

// The sender's retry after its channel dropped mid-file: the same session
// on a new control wire and a new channel, prepared again.
TEST(WebrtcReceive, ASessionAcceptedOnAChannelThatDroppedIsNotAskedAboutAgainOnTheNext) {
  // An acceptance carries over to a new channel only for the same peer and a file the user already
  // agreed to. The first case keeps both, and each of the others changes one of them.
  enum class Retry { SamePeerSameFile, OtherPeer, OtherFile };
  for (const Retry c : {Retry::SamePeerSameFile, Retry::OtherPeer, Retry::OtherFile}) {
    SCOPED_TRACE(static_cast<int>(c));
    Receive run;
    run.start(true);
    auto a = run.source(3000, 1024, 1);
    auto b = run.source(10, 1024, 2);
    auto first = run.prepare({test::desc_of(a, "a.bin")});
    run.drive([&] { return run.listener->count("consent") > 0; });
    ASSERT_TRUE(run.rx->consents->accept(std::string(WebrtcReceiver::kSid)));
    run.drive([&] { return first->has_value(); });
    ASSERT_TRUE(first->value()) << first->value().error();
    // 3000 bytes in blocks of 1024 are three blocks and only block 0 is sent, so the file is still
    // open when the wire closes and the receive ends with false.
    auto part = run.upload(a, (***first).at(encoding::to_hex(a.file_id)), 0, 1);
    run.drive([&] { return part->has_value(); });
    ASSERT_TRUE(part->value()) << part->value().error();
    run.receiver_wire->close_incoming();
    run.drive([&] { return run.result.has_value(); });
    ASSERT_TRUE(run.result && *run.result);
    ASSERT_FALSE(**run.result);  // the file was still open

    // The new exchange registers the session's key again, as the driver does.
    ASSERT_TRUE(run.data->register_session_key(run.sid, run.key));
    // The old pipe is closed for good, so both ends are replaced. start reads receiver_wire afresh
    // and the fixture's sends go to the new sender end.
    std::tie(run.sender_wire, run.receiver_wire) = test::make_control_pipe(run.ctx.get_executor());
    // The first receive's result has to be cleared, or later waits on it would return at once with
    // the old value.
    run.result.reset();
    run.start(true, std::string(WebrtcReceiver::kSid), std::string(64, c == Retry::OtherPeer ? 'b' : 'a'));
    ASSERT_EQ(run.answering->handlers.size(), 2u);
    auto again = run.prepare({test::desc_of(c == Retry::OtherFile ? b : a, c == Retry::OtherFile ? "b.bin" : "a.bin")});
    // Waits for either outcome, because a carried-over acceptance gives an answer and no question,
    // while the other two cases give a question and no answer.
    run.drive([&] { return again->has_value() || run.listener->count("consent") > 1; });
    if (c != Retry::SamePeerSameFile) {
      // Another device, or a file the user was not shown: asked again.
      EXPECT_EQ(run.listener->count("consent"), 2u);
      EXPECT_FALSE(again->has_value());
      // The new question is found by its state, since cards that were already decided may be in
      // the table too. Rejecting it lets the pending prepare finish with an error.
      for (auto& [key, card] : *run.rx->consents->cards.lock())
        if (*card->decision.lock() == sessions::ConsentDecision::Awaiting) card->decide(sessions::ConsentDecision::Rejected);
      run.drive([&] { return again->has_value(); });
      ASSERT_TRUE(again->has_value());
      EXPECT_FALSE(again->value());
      continue;
    }
    ASSERT_TRUE(again->has_value());
    ASSERT_TRUE(again->value()) << again->value().error();
    EXPECT_EQ(run.listener->count("consent"), 1u);
    // The retry sends all blocks again from 0, although block 0 had landed over the first channel.
    // The file must still come out byte for byte.
    auto rest = run.upload(a, (***again).at(encoding::to_hex(a.file_id)), 0, a.block_count());
    run.drive([&] { return rest->has_value() && run.result.has_value(); });
    ASSERT_TRUE(rest->has_value() && rest->value()) << (rest->has_value() ? rest->value().error() : "no answer");
    ASSERT_TRUE(run.result && *run.result);
    EXPECT_TRUE(**run.result);
    EXPECT_EQ(read_file(run.dir / "downloads" / "a.bin"), bytes_of(a));
  }
}

TEST(WebrtcReceive, TheDeadlineWithTwoOfFiveFinalizedIsAFailureNamingBoth) {
  test::LogCapture logs;
  Receive run;
  run.start(false);
  std::vector<test::SealedSource> files;
  std::vector<std::pair<test::SealedSource, std::string>> offered;
  for (std::uint8_t i = 1; i <= 5; ++i) {
    // 1500 bytes in blocks of 1024 are two blocks per file, so a single block leaves a file half
    // done.
    files.push_back(run.source(1500, 1024, i));
    offered.emplace_back(files.back(), "f" + std::to_string(i));
  }
  auto tokens = run.prepare_ok(offered);
  run.upload_all(files[0], tokens);
  run.upload_all(files[1], tokens);
  // One of the others gets its first block only.
  auto partial = run.upload(files[2], tokens.at(encoding::to_hex(files[2].file_id)), 0, 1);
  // Both finished files must be verified before the clock is read, so that the deadline finds
  // exactly two of five: f3 has one of its two blocks, f4 and f5 have none.
  run.drive([&] { return run.verified() == 2 && partial->has_value(); });
  const auto before = run.clock->monotonic_ms();
  run.drive([&] { return run.result.has_value(); }, 4000);

  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().message(), "webrtc receive: deadline expired before all files completed");
  EXPECT_EQ(run.result->error().kind(), ErrorKind::Transport);
  // Measured on the fixture's clock from the reading above: at least 120,000 ms pass after the two
  // files landed before the receive gives up.
  EXPECT_GE(run.clock->monotonic_ms() - before, 120'000);
  // The listener's text carries the counts, while the returned error has a fixed message without
  // them. The history keeps the short reason "timeout".
  EXPECT_EQ(run.listener->count("failed webrtc receive: deadline expired with 2/5 file(s) received"), 1u);
  auto expired = logs.with_message("webrtc receive deadline expired — surfacing timeout failure (NOT success)");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].field("finalized"), "2");
  EXPECT_EQ(expired[0].field("total"), "5");
  auto records = run.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status.kind, TransferStatus::Kind::Failed);
  EXPECT_EQ(records[0].failure_reason, "timeout");
  std::size_t saved = 0;
  // Only finalized files have a saved path, so the half-sent f3 adds nothing and the sum is 2.
  for (const auto& f : records[0].files) saved += f.saved_path.has_value();
  EXPECT_EQ(saved, 2u);
  EXPECT_EQ(run.answering->connections.at(0)->closed, 1);
}

TEST(WebrtcReceive, NoFileOfferedWithinTheBudgetEndsWithTheDeadline) {
  Receive run;
  run.start(false);
  // No prepare ever arrives. Zero of zero files must not pass for a completed session, so the
  // receive waits out its budget and fails with 0/0.
  run.drive([&] { return run.result.has_value(); }, 4000);
  ASSERT_TRUE(run.result && !*run.result);
  EXPECT_EQ(run.listener->count("failed webrtc receive: deadline expired with 0/0 file(s) received"), 1u);
}

TEST(WebrtcReceive, AnUnsafeNameFailsThatFileWhileTheOthersComplete) {
  Receive run;
  run.start(false);
  auto bad = run.source(700, 1024, 1);
  auto good = run.source(900, 512, 2);
  // The name ".." doesn't fail the prepare: both files get tokens and can be uploaded. The refusal
  // comes afterwards, for that one file.
  auto tokens = run.prepare_ok({{bad, ".."}, {good, "ok.txt"}});
  run.upload_all(bad, tokens);
  run.upload_all(good, tokens);
  run.drive([&] { return run.result.has_value(); });
  ASSERT_TRUE(run.result && *run.result);
  // A file that failed for its name counts as settled, so the receive ends with true as soon as
  // the good file has landed.
  EXPECT_TRUE(**run.result);
  auto failed = run.file_failed();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].file_id, encoding::to_hex(bad.file_id));
  EXPECT_EQ(failed[0].reason, "unsafe-file-name");
  EXPECT_EQ(run.listener->count("failed unsafe-file-name: .."), 1u);
  EXPECT_EQ(read_file(run.dir / "downloads" / "ok.txt"), bytes_of(good));
  EXPECT_EQ(run.verified(), 1u);
}

TEST(WebrtcReceive, ControlMessagesAreAnsweredWhileTheDataFlows) {
  test::LogCapture logs;
  Receive run;
  run.start(false);
  auto a = run.source(3000, 1024, 1);
  auto tokens = run.prepare_ok({{a, "a.bin"}});
  auto part = run.upload(a, tokens.at(encoding::to_hex(a.file_id)), 0, 2);
  run.drive([&] { return part->has_value(); });
  const std::string fid = encoding::to_hex(a.file_id);
  run.send(ControlMessage(control::ProgressQuery{std::string(WebrtcReceiver::kSid), fid}));
  // A file id that cannot be parsed still gets a reply, with the id echoed as sent and all
  // positions zero, so the sender isn't left waiting.
  run.send(ControlMessage(control::ProgressQuery{std::string(WebrtcReceiver::kSid), "not-a-file-id"}));
  // Carries another session's id, so it must be logged and ignored. It is sent last, and the
  // settle below gives it time to take effect before the result is checked.
  run.send(ControlMessage(control::Cancel{std::string(32, 'f'), std::string("user")}));
  run.drive([&] { return run.sent_to_sender().size() >= 2; });
  run.settle();

  std::vector<control::Progress> answers;
  for (auto& m : run.sent_to_sender())
    if (auto* p = m.get_if<control::Progress>()) answers.push_back(*p);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].file_id, fid);
  // Two full blocks of 1024 give the plain offset 2048 and the next block index 2. The sealed
  // offset counts the bytes of the sealed frames for those two blocks, hence the comparison with
  // frames(0, 2).
  EXPECT_EQ(answers[0].committed_offset, 2048u);
  EXPECT_EQ(answers[0].committed_block_index, 2u);
  EXPECT_EQ(answers[0].committed_sealed_offset, a.frames(0, 2).size());
  EXPECT_EQ(answers[1], (control::Progress{std::string(WebrtcReceiver::kSid), "not-a-file-id", 0, 0, 0}));
  EXPECT_EQ(logs.with_message("cancel session_id mismatch — ignoring").size(), 1u);
  EXPECT_FALSE(run.result.has_value());  // the foreign cancel changed nothing

  // Goes on at block 2 with the first token; the queries and the foreign cancel have not
  // invalidated it.
  auto rest = run.upload(a, tokens.at(fid), 2, a.block_count());
  run.drive([&] { return run.result.has_value(); });
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_EQ(read_file(run.dir / "downloads" / "a.bin"), bytes_of(a));
  EXPECT_EQ(run.listener->count("cancelled"), 0u);
}

// The sender's channel dropped and it offers the session a new one: the old
// connection is closed, the offer answered over the same handler (the one
// the first prepare's tokens and committed blocks belong to), the stream
// goes on where the receiver stands, and the session ends once, completed.
// An offer for another session changes nothing.
TEST(WebrtcReceive, ANewOfferOfTheSessionIsAnsweredAndTheFileGoesOnFromItsCommittedBlocks) {
  Receive run;
  run.start(false);
  // 6000 bytes in blocks of 1024 are six blocks. The first three go over the first channel and
  // blocks 3 to 5 over the second.
  auto a = run.source(6000, 1024, 1);
  auto tokens = run.prepare_ok({{a, "a.bin"}});
  const std::string fid = encoding::to_hex(a.file_id);
  auto part = run.upload(a, tokens.at(fid), 0, 3);
  run.drive([&] { return part->has_value(); });
  ASSERT_TRUE(part->value()) << part->value().error();

  run.send(ControlMessage(control::WebrtcOffer{std::string(32, 'f'), "v=0 not this session"}));
  run.settle();
  EXPECT_EQ(run.answering->offers.size(), 1u);
  EXPECT_EQ(run.answering->connections.at(0)->closed, 0);

  run.send(ControlMessage(control::WebrtcOffer{std::string(WebrtcReceiver::kSid), "v=0 offer again"}));
  run.drive([&] { return run.answering->offers.size() == 2; });
  ASSERT_EQ(run.answering->offers, (std::vector<std::string>{"v=0 offer", "v=0 offer again"}));
  EXPECT_EQ(run.answering->connections.at(0)->closed, 1);
  ASSERT_EQ(run.answering->handlers.size(), 2u);
  // Both channels are served by one handler object. This is what lets the old token and the three
  // committed blocks stay valid without a second prepare.
  EXPECT_EQ(run.answering->handlers[0], run.answering->handlers[1]);
  auto point = run.handler()->stream_point(a.file_id);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->committed, 3u);
  EXPECT_FALSE(run.result.has_value());

  // Starts at the committed point of 3 and reuses the first token, with no new prepare and no new
  // consent.
  auto rest = run.upload(a, tokens.at(fid), 3, a.block_count());
  run.drive([&] { return run.result.has_value(); });
  ASSERT_TRUE(rest->has_value() && rest->value()) << (rest->has_value() ? rest->value().error() : "no answer");
  ASSERT_TRUE(run.result && *run.result) << run.result->error().display();
  EXPECT_TRUE(**run.result);
  EXPECT_EQ(read_file(run.dir / "downloads" / "a.bin"), bytes_of(a));
  // Each connection is closed once: the first when the new offer replaced it, the second when the
  // receive ended.
  EXPECT_EQ(run.answering->connections.at(1)->closed, 1);
  EXPECT_EQ(run.verified(), 1u);
  auto records = run.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status.kind, TransferStatus::Kind::Completed);
}

TEST(WebrtcReceive, CancelsFromEitherSideEndTheReceive) {
  for (const bool by_peer : {true, false}) {
    SCOPED_TRACE(by_peer ? "peer" : "local");
    Receive run;
    run.start(false);
    auto a = run.source(3000, 1024, 1);
    auto tokens = run.prepare_ok({{a, "a.bin"}});
    // The peer's cancel comes as a message on the wire. The local one only sets the flag in the
    // session's record, which the receive has to notice by itself.
    if (by_peer)
      run.send(ControlMessage(control::Cancel{std::string(WebrtcReceiver::kSid), std::string("user")}));
    else
      run.rx->sessions.lock()->at(std::string(WebrtcReceiver::kSid))->local_cancel.store(1);
    run.drive([&] { return run.result.has_value(); });
    ASSERT_TRUE(run.result && *run.result);
    EXPECT_TRUE(**run.result);
    EXPECT_EQ(run.listener->count(by_peer ? "cancelled peer" : "cancelled local"), 1u);
    auto records = run.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status.kind, TransferStatus::Kind::Cancelled);
    EXPECT_EQ(records[0].status.by, by_peer ? EndedBy::Peer : EndedBy::Local);
    bool told = false;
    for (auto& m : run.sent_to_sender())
      if (auto* c = m.get_if<control::Cancel>()) told = c->reason == std::optional<std::string>("user");
    // Only a local cancel is passed on to the sender, with the reason "user". A cancel that came
    // from the peer is not sent back to it.
    EXPECT_EQ(told, !by_peer);
  }
}

TEST(WebrtcReceive, ProbesAreAnsweredAndAClosedWireEndsByTheHistory) {
  Receive run;
  run.start(false);
  auto a = run.source(100, 1024, 1);
  // The file is prepared but no block of it is uploaded, so it is still open when the wire closes
  // below. That is why the result is false and the history says "sender-disconnected".
  run.prepare_ok({{a, "a.bin"}});
  run.send(ControlMessage(control::ProbeProof{std::string(WebrtcReceiver::kSid), "AAAA", "BBBB"}));
  run.drive([&] { return !run.sent_to_sender().empty(); });
  ASSERT_EQ(run.sent_to_sender().size(), 1u);
  EXPECT_NE(run.sent_to_sender()[0].get_if<control::ProbeAck>(), nullptr);
  run.receiver_wire->close_incoming();
  run.drive([&] { return run.result.has_value(); });
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_FALSE(**run.result);  // a file was still open: not settled
  auto records = run.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].failure_reason, "sender-disconnected");
}

TEST(WebrtcReceive, AFailedAnswerOrABadIdRegistersNothing) {
  {
    Receive run;
    run.answering->fail_answers = true;
    run.start(false);
    run.drive([&] { return run.result.has_value(); });
    ASSERT_TRUE(run.result && !*run.result);
    EXPECT_EQ(run.result->error().message(), "signalling server unreachable");
    EXPECT_FALSE(run.registered());
  }
  {
    Receive run;
    // Four hex digits are only two bytes, too short for a session id. The offer is refused before
    // the answering service is asked, so offers stays empty.
    run.start(false, "0011");
    ASSERT_TRUE(run.result && !*run.result);
    EXPECT_EQ(run.result->error().message(), "bad session id for same-account webrtc recv");
    EXPECT_EQ(run.result->error().kind(), ErrorKind::Protocol);
    EXPECT_TRUE(run.answering->offers.empty());
  }
}

TEST(WebrtcReceive, RegisteringUnderATakenIdReplacesTheEarlierRecord) {
  test::WebrtcReceiver f;
  auto first = register_session(*f.rx, std::string(f.kSid), f.sid, std::string(64, 'a'));
  auto second = register_session(*f.rx, std::string(f.kSid), f.sid, std::string(64, 'b'));
  EXPECT_EQ(f.rx->sessions.lock()->at(std::string(f.kSid)), second);
  // The table held the only other reference to the first record. A count of 1 shows that
  // registering again dropped it, leaving just the test's own pointer.
  EXPECT_EQ(first.use_count(), 1);  // released by the table
  EXPECT_EQ(second->peer_device_id, std::string(64, 'b'));
  EXPECT_EQ(second->local_cancel.load(), 0);
}

}  // namespace
}  // namespace pn::nearby::recv::webrtc
