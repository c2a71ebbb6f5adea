// The data-channel protocol between the sender's endpoint and the receiver,
// in process and in virtual time: each side against a scripted peer, and
// the two together.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/services/sessions/receiver/loop_driver.hpp"
#include "core/transports/webrtc/fake_channel.hpp"
#include "transports/webrtc/dc_protocol.hpp"
#include "transports/webrtc/endpoint/receiver.hpp"
#include "transports/webrtc/endpoint/sender.hpp"

namespace pn::transports::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeDataChannel;

// Builds one wire frame: a 4-byte big-endian length that counts the body alone, then n bytes of
// fill. frame_of(10, 0xA1) gives 00 00 00 0A and ten A1 bytes, 14 in all. Keeping the prefix lets
// tests compare the result directly with what the sink recorded.
std::vector<std::uint8_t> frame_of(std::uint32_t n, std::uint8_t fill) {
  std::vector<std::uint8_t> f{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
  f.insert(f.end(), n, fill);
  return f;
}

// A view of the string's own bytes, with no copy made, so the string has to outlive the result.
// The callers pass string literals, which live for the whole program.
std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Held through a shared_ptr by the handler and by the sinks it hands out, so the record can still
// be read after a sink has been destroyed.
struct Calls {
  std::vector<std::string> log;
  std::vector<std::vector<std::uint8_t>> frames;
  int sinks_dropped = 0;
};

class RecordingSink final : public StreamSink {
 public:
  explicit RecordingSink(std::shared_ptr<Calls> c) : calls_(std::move(c)) {}
  // The sink is handed over in a unique_ptr, so this count tells a test when the receiver has let
  // go of it.
  ~RecordingSink() override { ++calls_->sinks_dropped; }
  asio::awaitable<DcAnswer> frame(std::span<const std::uint8_t> f) override {
    calls_->frames.emplace_back(f.begin(), f.end());
    // The span still carries its 4-byte length, so f[4] is the first body byte; the size check
    // covers a frame with no body. The frame is recorded before this test, so a refused one
    // appears in the record too.
    if (f.size() > 4 && f[4] == 0xEE) co_return std::unexpected(std::string("bad-block"));
    co_return DcAnswer{};
  }

 private:
  std::shared_ptr<Calls> calls_;
};

// Its answers are steered by the request itself: session id "refuse" and token "bad" are turned
// down, anything else is granted. Each call is logged before that decision, so the log shows
// refused calls as well.
class FakeHandler final : public ReceiveRequestHandler {
 public:
  bool accepts_stream() override { return true; }
  asio::awaitable<std::expected<PrepareGrant, std::string>> prepare(transfer::PrepareUploadBody body) override {
    calls->log.push_back("prepare " + body.session_id);
    if (body.session_id == "refuse") co_return std::unexpected(std::string("nearby session rejected by receiver"));
    PrepareGrant g{body.session_id, {}};
    // The token is built from the file name, so a test can tell which file a returned token
    // belongs to: "a" becomes "tok-a".
    for (const auto& f : body.files) g.tokens[f.file_id] = "tok-" + f.file_name;
    co_return g;
  }
  asio::awaitable<DcAnswer> upload(std::array<std::uint8_t, 16>, std::string token, std::uint64_t value,
                                   std::span<const std::uint8_t> payload) override {
    calls->log.push_back("upload " + token + " " + std::to_string(value) + " " + std::to_string(payload.size()));
    if (token == "bad") co_return std::unexpected(std::string("invalid-token"));
    co_return DcAnswer{};
  }
  asio::awaitable<std::expected<StreamGrant, std::string>> stream_begin(std::array<std::uint8_t, 16>, std::string token,
                                                                        std::uint64_t declared) override {
    calls->log.push_back("stream " + token + " " + std::to_string(declared));
    if (token == "bad") co_return std::unexpected(std::string("invalid-token"));
    // 1024 is the block size granted to the stream. The tests below show that a frame body may
    // exceed it by 16 bytes: 1040 is taken and 1041 refused.
    co_return StreamGrant{1024, std::make_unique<RecordingSink>(calls)};
  }
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

struct Fixture : ::testing::Test {
  asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // At 50 ms a step, the default 4000 steps allow 200 s of virtual time. It returns whether or not
  // the condition came true, so callers check their result afterwards.
  void drive(const std::function<bool()>& done, int steps = 4000) { test::drive_until(ctx, *clock, done, 50ms, steps); }
  // Starts an operation without waiting for it. The optional stays empty until the operation
  // finishes, which is what the done conditions look at. With an expected inside, one dereference
  // reaches the optional, a second the expected.
  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> aw) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(ctx, [aw = std::move(aw), out]() mutable -> asio::awaitable<void> { *out = co_await std::move(aw); },
                   asio::detached);
    return out;
  }
};

// The receiver alone: the test writes its inbound queue and reads its answers.
struct ReceiverSide : Fixture {
  InboundQueue q = make_inbound_queue(4096);
  std::shared_ptr<FakeDataChannel> channel = std::make_shared<FakeDataChannel>();
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  std::shared_ptr<ReceiveCounters> counters = std::make_shared<ReceiveCounters>();
  bool ended = false;

  ReceiverSide() {
    asio::co_spawn(ctx,
                   [this, rx = std::move(q.receiver)]() mutable -> asio::awaitable<void> {
                     co_await run_dc_receiver(handler, channel, std::move(rx), counters, clock);
                     // Reached when the receiver's loop returns.
                     ended = true;
                   },
                   asio::detached);
  }
  // Delivers one message and runs three steps, so the receiver has handled it before the next line
  // of the test looks at the answers or sends more. A full queue fails the assertion.
  void put(std::vector<std::uint8_t> m) {
    DcMessage msg{true, std::move(m)};
    ASSERT_TRUE(q.sender.try_push(msg));
    drive([] { return false; }, 3);
  }
  void put(DcKind kind, std::span<const std::uint8_t> body) { put(with_kind(kind, body)); }
  // The answers sent so far, as "ack ok", "ack <reason>" or "prep <json>".
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    for (const auto& m : channel->sent) {
      if (m[0] == std::uint8_t(DcKind::Ack)) {
        // The first byte of a message is its kind, so the ack body starts at index 1.
        auto a = decode_ack(std::span(m).subspan(1));
        out.push_back(a->accepted ? "ack ok" : "ack " + a->reason);
      } else {
        out.push_back("prep " + std::string(m.begin() + 1, m.end()));
      }
    }
    return out;
  }
  // The defaults make a stream the fake handler accepts. The declared length is simply passed to
  // the handler: a later test ends a stream after 1058 of the 4096 declared bytes and still gets
  // "ack ok".
  std::vector<std::uint8_t> begin_stream(std::string token = "t", std::uint64_t declared = 4096) {
    return encode_envelope(DcKind::StreamBegin, {}, declared, token, {});
  }
};

TEST_F(ReceiverSide, RefusalsAndFramesAsTheSenderWouldSeeThem) {
  // A 25-byte envelope lacks its token length.
  put(DcKind::Upload, std::vector<std::uint8_t>(25, 0));
  // A token length past the body, and a token that is not UTF-8.
  auto long_token = encode_envelope(DcKind::Upload, {}, 0, "abc", {});
  // Byte 0 is the kind and the next 25 are fixed fields, so index 26 holds the token length. It
  // now claims 9 bytes where the 3 of "abc" follow.
  long_token[1 + 25] = 9;
  put(long_token);
  put(encode_envelope(DcKind::Upload, {}, 0, "\xff\xfe", {}));
  put(encode_envelope(DcKind::Upload, {}, 7, "tok", bytes("hello")));
  put(encode_envelope(DcKind::Upload, {}, 0, "bad", {}));
  // Stream bytes with no stream begun: dropped, unanswered.
  put(DcKind::StreamBytes, frame_of(4, 1));
  // Unlike stray stream bytes, an end without a stream is answered, because a sender waits for the
  // reply to its end message.
  put(std::vector<std::uint8_t>{std::uint8_t(DcKind::StreamEnd)});
  // An empty message and an unknown kind: dropped, unanswered.
  put(std::vector<std::uint8_t>{});
  put(std::vector<std::uint8_t>{9, 1, 2});
  // The three malformed envelopes come first, then the accepted "tok", the refused "bad" and the
  // stray stream end. The messages that were dropped leave no gap or extra entry.
  EXPECT_EQ(answers(), (std::vector<std::string>{"ack malformed upload envelope", "ack malformed upload envelope",
                                                 "ack malformed upload envelope", "ack ok", "ack invalid-token",
                                                 "ack no-stream-in-flight"}));
  // Malformed envelopes are answered before the handler is asked, so it saw just the two that
  // decoded.
  EXPECT_EQ(handler->calls->log, (std::vector<std::string>{"upload tok 7 5", "upload bad 0 0"}));
  // The counter takes in refused and malformed uploads as well: three malformed, one accepted and
  // one refused.
  EXPECT_EQ(counters->uploads.load(), 5u);
}

TEST_F(ReceiverSide, AStreamHandsOverWholeFramesOnly) {
  put(begin_stream());
  // A second begin must not replace the running stream, or the bytes that follow would go to the
  // wrong sink.
  put(begin_stream("second"));  // refused, the first untouched
  auto a = frame_of(10, 0xA1);
  auto b = frame_of(1024 + 16, 0xB2);  // exactly the frame limit
  std::vector<std::uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  // Split at every awkward place: inside a length field, at a boundary.
  put(DcKind::StreamBytes, std::span(all).first(2));
  put(DcKind::StreamBytes, std::span(all).subspan(2, 12));
  // The first two pieces hold 2 + 12 = 14 bytes, exactly frame a. It is handed over at once,
  // without waiting for the next frame or the end.
  EXPECT_EQ(handler->calls->frames.size(), 1u);
  // Three of the four length bytes of frame b. The receiver has to keep them until the fourth
  // arrives with the next piece.
  put(DcKind::StreamBytes, std::span(all).subspan(14, 3));
  put(DcKind::StreamBytes, std::span(all).subspan(17));
  put(std::vector<std::uint8_t>{std::uint8_t(DcKind::StreamEnd)});
  // Stream bytes that are accepted draw no answer: the three acks belong to the two begins and the
  // end.
  EXPECT_EQ(answers(), (std::vector<std::string>{"ack ok", "ack stream-in-flight", "ack ok"}));
  ASSERT_EQ(handler->calls->frames.size(), 2u);
  EXPECT_EQ(handler->calls->frames[0], a);
  EXPECT_EQ(handler->calls->frames[1], b);
  // The end released the first stream's sink. A sink made for the refused begin would have raised
  // this to 2.
  EXPECT_EQ(handler->calls->sinks_dropped, 1);
  // Refused begins are counted too.
  EXPECT_EQ(counters->stream_begins.load(), 2u);
}

struct BadStream {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::string first_answer;  // sent at once, before the stream end
  std::string end_answer;
};

TEST_F(ReceiverSide, AFailedStreamAnswersAtOnceAndDropsTheRest) {
  // The frame limit with a 1024 block is 1040 body bytes, so 1041 is the smallest length that
  // fails. The last case is well formed and reaches the sink, which refuses it because its first
  // body byte is 0xEE.
  std::vector<BadStream> cases = {
      {"zero length", {0, 0, 0, 0}, "ack truncated-frame-header", "ack truncated-frame-header"},
      {"length past the limit", frame_of(1024 + 17, 1), "ack truncated-frame-header", "ack truncated-frame-header"},
      // Only its 4 length bytes: refused before any body arrives.
      {"2^32-1 header", {0xFF, 0xFF, 0xFF, 0xFF}, "ack truncated-frame-header", "ack truncated-frame-header"},
      {"refused by the handler", frame_of(8, 0xEE), "ack bad-block", "ack bad-block"},
  };
  // All the cases run against one receiver. Each begin is acknowledged only if the end of the
  // previous case has cleared its failed stream.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel->sent.clear();
    put(begin_stream());
    put(DcKind::StreamBytes, c.bytes);
    EXPECT_EQ(answers(), (std::vector<std::string>{"ack ok", c.first_answer}));
    // Later bytes of a failed stream are dropped unanswered.
    const std::size_t before = handler->calls->frames.size();
    put(DcKind::StreamBytes, frame_of(8, 2));
    EXPECT_EQ(handler->calls->frames.size(), before);
    channel->sent.clear();
    put(std::vector<std::uint8_t>{std::uint8_t(DcKind::StreamEnd)});
    // A failed stream is answered twice with the same reason: once when it fails and again at its
    // end. A sender that reads just one of them would take the other for the answer to its next
    // request.
    EXPECT_EQ(answers(), std::vector<std::string>{c.end_answer});
  }
}

TEST_F(ReceiverSide, HalfAFrameAtTheEndIsATruncatedBody) {
  put(begin_stream());
  auto f = frame_of(8, 1);
  // The frame is 12 bytes long. Seven of them are the complete length and 3 of the 8 body bytes,
  // so the fault lies in the body and not in the header.
  put(DcKind::StreamBytes, std::span(f).first(7));
  put(std::vector<std::uint8_t>{std::uint8_t(DcKind::StreamEnd)});
  EXPECT_EQ(answers(), (std::vector<std::string>{"ack ok", "ack truncated-frame-body"}));
  EXPECT_TRUE(handler->calls->frames.empty());
}

TEST_F(ReceiverSide, PrepareAnswers) {
  put(DcKind::Prepare, bytes("not json"));
  put(DcKind::Prepare, bytes(R"({"session_id":"refuse","session_pub_key":"k","files":[]})"));
  put(DcKind::Prepare,
      bytes(R"({"session_id":"s1","session_pub_key":"k","files":[{"file_id":"00112233445566778899AABBCCDDEEFF",)"
            R"("file_name":"a","size":1,"sha256":"x","merkle_root":"y","block_hashes":[],"block_size":1}]})"));
  // A refusal leaves the session id empty even where the request named one. The granted answer
  // gives the file id in lower case although it was sent in upper case.
  auto got = answers();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], R"(prep {"ok":false,"session_id":"","tokens":{},"reason":"malformed prepare body","upload_stream":false})");
  EXPECT_EQ(got[1],
            R"(prep {"ok":false,"session_id":"","tokens":{},"reason":"nearby session rejected by receiver","upload_stream":false})");
  EXPECT_EQ(got[2],
            R"(prep {"ok":true,"session_id":"s1","tokens":{"00112233445566778899aabbccddeeff":"tok-a"},"reason":"","upload_stream":true})");
}

TEST_F(ReceiverSide, EndsWhenTheChannelGoes) {
  // Closing the sending end is how the receiver learns that the channel is gone; it has no other
  // signal to stop on here.
  q.sender.close();
  drive([&] { return ended; }, 10);
  EXPECT_TRUE(ended);
}

// The endpoint alone: the test answers for the receiver.
struct EndpointSide : Fixture {
  InboundQueue q = make_inbound_queue(4096);
  std::shared_ptr<FakeDataChannel> channel = std::make_shared<FakeDataChannel>();
  int closes = 0;
  std::shared_ptr<WebRtcEndpoint> ep;
  // An upload's body outlives the operation.
  const std::vector<std::uint8_t> four = std::vector<std::uint8_t>(4);

  EndpointSide() {
    EndpointParts parts{channel, std::move(q.receiver), [this]() -> asio::awaitable<void> {
                          // Counts how often the endpoint asks for its session to be torn down.
                          ++closes;
                          co_return;
                        }, {}};
    // The 30 s is how long a request waits for its answer; the timeout test measures it.
    ep = std::make_shared<WebRtcEndpoint>(ctx.get_executor(), clock, std::move(parts), 30s);
  }
  // Queues an answer without running the context. It may therefore be put in place before the
  // request goes out, and the endpoint finds it when it starts to wait.
  void answer(std::vector<std::uint8_t> m) {
    DcMessage msg{true, std::move(m)};
    ASSERT_TRUE(q.sender.try_push(msg));
  }
  template <class T>
  void settle(const std::shared_ptr<std::optional<T>>& out, int steps = 4000) {
    drive([&] { return out->has_value(); }, steps);
    ASSERT_TRUE(out->has_value());
  }
};

// Yields its chunks by index. The spans point into the source's own storage, so it has to stay
// alive until the stream operation has finished. An empty optional marks the end of the body.
class Chunks final : public ChunkSource {
 public:
  explicit Chunks(std::vector<std::vector<std::uint8_t>> c) : chunks_(std::move(c)) {}
  asio::awaitable<DataResult<std::optional<std::span<const std::uint8_t>>>> chunk(std::uint64_t i) override {
    if (i >= chunks_.size()) co_return std::optional<std::span<const std::uint8_t>>{};
    co_return std::optional<std::span<const std::uint8_t>>{chunks_[i]};
  }

 private:
  std::vector<std::vector<std::uint8_t>> chunks_;
};

TEST_F(EndpointSide, MessageLimitsAreCheckedBeforeSending) {
  // 65534 bytes of body make a 65535-byte message: sent.
  auto sent = spawn(ep->prepare_body(std::string(65534, ' ')));
  drive([&] { return channel->sent.size() == 1; }, 10);
  ASSERT_EQ(channel->sent.size(), 1u);
  EXPECT_EQ(channel->sent[0].size(), 65535u);
  // An ack is the wrong kind of reply to a prepare. It is enough to finish the request here, as
  // this test is about sizes.
  answer(with_kind(DcKind::Ack, std::string_view("\x01")));
  settle(sent);
  EXPECT_EQ((*sent)->error().text, "unexpected webrtc response to prepare");

  // One byte more makes a 65536-byte message. The error gives the size of the body without the
  // kind byte, whereas the upload error further down gives the size of the whole message.
  auto refused = spawn(ep->prepare_body(std::string(65535, ' ')));
  settle(refused);
  EXPECT_EQ((*refused)->error().text, "prepare body is 65535 bytes, above the 65535 byte datachannel message limit");
  EXPECT_EQ(channel->sent.size(), 1u);

  // An upload message of 65535 bytes goes; 65536 does not.
  std::vector<std::uint8_t> body(65535 - 27 - 3);
  auto up = spawn(ep->upload({}, {}, "tok", 0, body));
  drive([&] { return channel->sent.size() == 2; }, 10);
  EXPECT_EQ(channel->sent.at(1).size(), 65535u);
  answer(encode_ack(true, {}));
  settle(up);
  EXPECT_TRUE(**up);
  // Done after the first upload has settled, since growing the vector may move the bytes an upload
  // in progress is reading.
  body.push_back(0);
  auto big = spawn(ep->upload({}, {}, "tok", 0, body));
  settle(big);
  EXPECT_EQ((*big)->error().text, "upload envelope is 65536 bytes, above the 65535 byte datachannel message limit");
  EXPECT_EQ(channel->sent.size(), 2u);
}

TEST_F(EndpointSide, ATimedOutRequestsLateAnswerReachesNoLaterRequest) {
  auto first = spawn(ep->upload({}, {}, "tok", 0, four));
  // No answer is queued, so this runs until the 30 s wait is over.
  settle(first);
  EXPECT_EQ((*first)->error().text, "webrtc response timed out");
  EXPECT_GE(clock->monotonic_ms(), 30'000);
  // The answer to the first upload arrives now: a refusal.
  answer(encode_ack(false, "late refusal of the first upload"));
  // An ack carries a verdict and a reason but nothing that names its request. Once one answer is
  // overdue, the endpoint can't tell whose the next one is, so it refuses the second upload
  // instead of taking the late refusal for its result.
  auto second = spawn(ep->upload({}, {}, "tok", 0, four));
  settle(second);
  ASSERT_FALSE(**second);
  EXPECT_EQ((*second)->error().text, kOutOfStep);
  EXPECT_EQ(channel->sent.size(), 1u);  // the second was never sent
}

TEST_F(EndpointSide, AckChecks) {
  struct Case {
    std::vector<std::uint8_t> answer;
    DataEndpointError want;
  };
  // A reply of the wrong shape is a transport error, while a refusal by the receiver becomes a 500
  // status with its reason. In the last case the verdict byte is 2, which counts as a refusal.
  std::vector<Case> cases = {
      {{}, DataEndpointError::transport("empty webrtc response")},
      {{std::uint8_t(DcKind::PrepareResp)}, DataEndpointError::transport("unexpected webrtc response to upload")},
      {{std::uint8_t(DcKind::Ack)}, DataEndpointError::transport("malformed upload ack")},
      {encode_ack(false, "stream-in-flight"), DataEndpointError::http_status(500, "stream-in-flight")},
      {{std::uint8_t(DcKind::Ack), 2, 'x'}, DataEndpointError::http_status(500, "x")},
  };
  // One endpoint serves all the cases: a bad reply still uses up its request's turn, so the next
  // request stays in step.
  for (const auto& c : cases) {
    answer(c.answer);
    auto up = spawn(ep->upload({}, {}, "tok", 0, four));
    settle(up);
    EXPECT_EQ(**up, std::unexpected(c.want));
  }
}

TEST_F(EndpointSide, AStreamCountsItsBytesAgainstTheDeclaredLength) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::uint8_t>> chunks;
    std::string error;
    std::size_t bytes_sent;  // stream-bytes body bytes before the failure
  };
  // The declared length is 200. In "long" the first 150 bytes go out, then the next 60 would make
  // 210, so none of that chunk is sent.
  std::vector<Case> cases = {
      {"short", {std::vector<std::uint8_t>(100)}, "streamed body is 100 bytes, declared 200", 100},
      {"long", {std::vector<std::uint8_t>(150), std::vector<std::uint8_t>(60)},
       "streamed body exceeds declared content-length", 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel->sent.clear();
    // Answers the stream begin.
    answer(encode_ack(true, {}));
    Chunks src(c.chunks);
    auto s = spawn(ep->upload_stream({}, {}, "tok", 0, 200, src));
    const std::vector<std::uint8_t> end{std::uint8_t(DcKind::StreamEnd)};
    // The last answer has to wait for the end message. Queued earlier, it would be read as a
    // refusal in the middle of the stream.
    drive([&] { return !channel->sent.empty() && channel->sent.back() == end; }, 20);
    // The drain after the failure hears the receiver's answer to the end.
    answer(encode_ack(false, "truncated-frame-body"));
    settle(s);
    // The length fault is reported, not the receiver's "truncated-frame-body", which is merely its
    // consequence.
    EXPECT_EQ((*s)->error().text, c.error);
    std::size_t body = 0;
    for (const auto& m : channel->sent)
      if (m[0] == std::uint8_t(DcKind::StreamBytes)) body += m.size() - 1;
    EXPECT_EQ(body, c.bytes_sent);
    // The stream is ended all the same.
    EXPECT_EQ(channel->sent.back(), end);
  }
  // In step still: the next request takes its own answer.
  answer(encode_ack(true, {}));
  auto up = spawn(ep->upload({}, {}, "tok", 0, four));
  settle(up);
  EXPECT_TRUE(**up);
}

TEST_F(EndpointSide, AStreamStallsWhenNothingDrainsFor60s) {
  answer(encode_ack(true, {}));
  // One byte over the mark, and nothing in the test lowers it, so the endpoint waits for room that
  // doesn't come.
  channel->buffered = kHighWater + 1;
  Chunks src({std::vector<std::uint8_t>(10)});
  auto s = spawn(ep->upload_stream({}, {}, "tok", 0, 10, src));
  // Up to 1000 s of virtual time, well past the 60 s stall limit.
  settle(s, 20'000);
  EXPECT_EQ((*s)->error().text, "webrtc stream stalled: 2097153 bytes buffered, no drain in 60s");
  EXPECT_GE(clock->monotonic_ms(), 60'000);
}

TEST_F(EndpointSide, AMidStreamRefusalEndsTheStream) {
  answer(encode_ack(true, {}));
  // Already waiting when the stream starts, so the endpoint meets it while sending and has to give
  // up with the receiver's reason.
  answer(encode_ack(false, "bad-block"));
  Chunks src({std::vector<std::uint8_t>(10), std::vector<std::uint8_t>(10)});
  auto s = spawn(ep->upload_stream({}, {}, "tok", 0, 20, src));
  settle(s);
  EXPECT_EQ(**s, std::unexpected(DataEndpointError::http_status(500, "bad-block")));
}

TEST_F(EndpointSide, CloseEndsTheSessionOnce) {
  // The endpoint is a parameter, not a capture: parameters are copied into the coroutine frame,
  // while this temporary lambda is gone before the coroutine first runs.
  auto c1 = spawn([](std::shared_ptr<WebRtcEndpoint> e) -> asio::awaitable<bool> {
    co_await e->close();
    co_await e->close();
    co_return true;
  }(ep));
  settle(c1);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(ep->path_class(), "server-p2p");
}

// Both sides over in-process channels.
struct Together : Fixture {
  InboundQueue to_rx = make_inbound_queue(100'000);
  InboundQueue to_ep = make_inbound_queue(100'000);
  std::shared_ptr<FakeDataChannel> ep_ch = std::make_shared<FakeDataChannel>();
  std::shared_ptr<FakeDataChannel> rx_ch = std::make_shared<FakeDataChannel>();
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  std::shared_ptr<WebRtcEndpoint> ep;

  Together() {
    ep_ch->peer = &to_rx.sender;
    rx_ch->peer = &to_ep.sender;
    ep = std::make_shared<WebRtcEndpoint>(ctx.get_executor(), clock, EndpointParts{ep_ch, std::move(to_ep.receiver), {}, {}},
                                          30s);
    asio::co_spawn(ctx,
                   run_dc_receiver(handler, rx_ch, std::move(to_rx.receiver), std::make_shared<ReceiveCounters>(), clock),
                   asio::detached);
  }
};

TEST_F(Together, PrepareUploadAndStream) {
  FileMeta f;
  f.file_id = Id16{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  f.file_name = "a.bin";
  f.size = 3;
  f.block_size = 1024;
  auto prep = spawn(ep->prepare(Id16{1}, SessionKeys64{}, {f}));
  drive([&] { return prep->has_value(); });
  ASSERT_TRUE(**prep) << (*prep)->error().display();
  EXPECT_TRUE((**prep)->upload_stream);
  EXPECT_EQ((**prep)->tokens.at("00112233445566778899aabbccddeeff"), "tok-a.bin");

  // Frames that cross the 61,440-byte message split.
  std::vector<std::vector<std::uint8_t>> chunks;
  std::uint64_t total = 0;
  for (int i = 0; i < 200; ++i) {
    // Frames of 804 to 1003 bytes, 180,700 in total, which takes at least three messages. The fill
    // runs from 0 to 199 and so doesn't reach 0xEE, which the sink would refuse.
    chunks.push_back(frame_of(800 + i, std::uint8_t(i)));
    total += chunks.back().size();
  }
  Chunks src(chunks);
  auto s = spawn(ep->upload_stream({}, {}, "t", 0, total, src));
  drive([&] { return s->has_value(); });
  ASSERT_TRUE(**s) << (*s)->error().display();
  ASSERT_EQ(handler->calls->frames.size(), 200u);
  // The source was given a copy of the chunks, so the originals are still here to compare with,
  // length prefixes included.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(handler->calls->frames[i], chunks[i]);
  for (const auto& m : ep_ch->sent) EXPECT_LE(m.size(), kMaxDcMessage);
  EXPECT_EQ(handler->calls->log.back(), "stream t " + std::to_string(total));
}

}  // namespace
}  // namespace pn::transports::webrtc
