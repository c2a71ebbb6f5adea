/*
 * Takes one data channel message at a time off the inbound queue and finishes it, handler calls
 * included, before taking the next, so answers leave in the order the requests came. The first
 * byte picks the step and the rest is its body. A prepare or an upload is one message and one
 * answer. A stream is a begin, byte messages that are answered only on failure, and an end; what
 * lasts between those messages sits in `stream_`.
 */
#include "transports/webrtc/endpoint/receiver.hpp"

#include <cctype>
#include <optional>

#include "domain/record/record.hpp"
#include "transports/webrtc/dc_protocol.hpp"

namespace pn::transports::webrtc {

namespace {

namespace asio = boost::asio;

// The stream between its begin and its end. Once `error` is set, further bytes are dropped and the
// end is answered with that same text.
struct InFlight {
  std::array<std::uint8_t, 16> file_id{};
  std::string token;
  std::uint64_t declared = 0;
  // A limit of 0 refuses every length; stream_begin puts in the granted limit before any bytes are
  // fed.
  FrameAssembler frames{0};
  std::uint64_t handed = 0;
  std::optional<std::string> error;
  std::unique_ptr<StreamSink> sink;
};

class Receiver {
 public:
  Receiver(std::shared_ptr<ReceiveRequestHandler> h, std::shared_ptr<DataChannel> c,
           std::shared_ptr<ReceiveCounters> counters)
      : handler_(std::move(h)), channel_(std::move(c)), counters_(std::move(counters)) {}

  asio::awaitable<void> on_message(const std::vector<std::uint8_t>& m) {
    // Without a first byte there is no kind to read, and subspan(1) of an empty span is undefined.
    if (m.empty()) co_return;
    const std::span<const std::uint8_t> body = std::span(m).subspan(1);
    switch (static_cast<DcKind>(m[0])) {
      case DcKind::Prepare: co_await prepare(body); break;
      case DcKind::Upload: co_await upload(body); break;
      case DcKind::StreamBegin: co_await stream_begin(body); break;
      case DcKind::StreamBytes: co_await stream_bytes(body); break;
      case DcKind::StreamEnd: stream_end(); break;
      default: break;
    }
  }

 private:
  // A send that fails (the channel closed) is not ours to report: the queue
  // ends soon after.
  void answer(const std::vector<std::uint8_t>& message) { (void)channel_->send(message); }
  void ack(bool ok, std::string_view reason = {}) { answer(encode_ack(ok, reason)); }

  void refuse_prepare(std::string reason) {
    PrepareResp r;
    r.reason = std::move(reason);
    answer(with_kind(DcKind::PrepareResp, write_prepare_resp(r)));
  }

  asio::awaitable<void> prepare(std::span<const std::uint8_t> body) {
    auto decoded =
        record::read<transfer::PrepareUploadBody>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!decoded) {
      refuse_prepare("malformed prepare body");
      co_return;
    }
    // Read before the await, so the response carries what held when the prepare came in, even if
    // it changes while the handler works.
    const bool stream = handler_->accepts_stream();
    auto granted = co_await handler_->prepare(std::move(*decoded));
    if (!granted) {
      refuse_prepare(granted.error());
      co_return;
    }
    PrepareResp r;
    r.ok = true;
    r.session_id = granted->session_id;
    // Keys in lowercase hex, however the prepare spelled them.
    for (auto& [id, token] : granted->tokens) {
      // Two ids that differ only in case fall together here, and the later one in map order keeps
      // its token.
      std::string key = id;
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.tokens[key] = token;
    }
    r.upload_stream = stream;
    const std::string json = write_prepare_resp(r);
    // The kind byte takes one byte of the message, so the JSON may fill at most kMaxDcMessage - 1.
    if (json.size() > kMaxDcMessage - 1) {
      refuse_prepare("prepare resp too large for one datachannel message");
      co_return;
    }
    answer(with_kind(DcKind::PrepareResp, json));
  }

  asio::awaitable<void> upload(std::span<const std::uint8_t> body) {
    // Counted before decoding, so a malformed upload counts too.
    counters_->uploads.fetch_add(1);
    auto e = decode_envelope(body);
    if (!e) {
      ack(false, "malformed upload envelope");
      co_return;
    }
    // The envelope and the message behind it live in suspended coroutine frames until this await
    // ends, which keeps the payload valid as the handler requires.
    auto done = co_await handler_->upload(e->file_id, e->token, e->value, e->payload);
    if (done)
      ack(true);
    else
      ack(false, done.error());
  }

  asio::awaitable<void> stream_begin(std::span<const std::uint8_t> body) {
    counters_->stream_begins.fetch_add(1);
    // One stream at a time: a second begin is refused and the running stream goes on untouched.
    if (stream_) {
      ack(false, "stream-in-flight");
      co_return;
    }
    auto e = decode_envelope(body);
    if (!e) {
      ack(false, "malformed stream-begin envelope");
      co_return;
    }
    auto granted = co_await handler_->stream_begin(e->file_id, e->token, e->value);
    if (!granted) {
      ack(false, granted.error());
      co_return;
    }
    auto s = std::make_unique<InFlight>();
    s->file_id = e->file_id;
    s->token = e->token;
    s->declared = e->value;
    // Widened before the addition, so a body limit near the 32-bit maximum cannot wrap. A
    // max_frame_body of 1000 lets the length field say up to 1016, a frame of 1020 bytes in all.
    s->frames = FrameAssembler(std::uint64_t(granted->max_frame_body) + 16);
    s->sink = std::move(granted->sink);
    stream_ = std::move(s);
    ack(true);
  }

  asio::awaitable<void> stream_bytes(std::span<const std::uint8_t> body) {
    // After a failure the ack has already gone out; one more for each late message would be taken
    // for answers to later requests.
    if (!stream_ || stream_->error) co_return;
    auto input = body;
    // Messages and frames need not line up. With 14-byte frames (N = 10), a 20-byte message yields
    // one frame and leaves 6 bytes in the assembler for the next message.
    while (!input.empty() && !stream_->error) {
      auto step = stream_->frames.next(input);
      if (std::holds_alternative<FrameAssembler::NeedMore>(step)) break;
      if (std::holds_alternative<FrameAssembler::BadLength>(step)) {
        fail_stream("truncated-frame-header");
        break;
      }
      auto& frame = std::get<FrameAssembler::Frame>(step).bytes;
      // Starts as success, so a grant without a sink accepts its frames and drops them.
      DcAnswer taken;
      if (stream_->sink) taken = co_await stream_->sink->frame(frame);
      if (!taken) {
        fail_stream(taken.error());
        break;
      }
      stream_->handed += frame.size();
    }
  }

  // Acks at once so the sender can stop mid-stream, but keeps `stream_`, so the end still gets its
  // own answer. The ack comes before the move, which empties `text`.
  void fail_stream(std::string text) {
    ack(false, text);
    stream_->error = std::move(text);
  }

  void stream_end() {
    if (!stream_) {
      ack(false, "no-stream-in-flight");
      return;
    }
    // Moved out first, so the next begin is accepted whichever way this one ends.
    auto s = std::move(stream_);
    if (s->error)
      ack(false, *s->error);
    else if (s->frames.partial() != 0)
      ack(false, "truncated-frame-body");
    else {
      // The sink goes first: dropping it ends the file's stream before the
      // sender hears the answer.
      s->sink.reset();
      ack(true);
    }
  }

  std::shared_ptr<ReceiveRequestHandler> handler_;
  std::shared_ptr<DataChannel> channel_;
  std::shared_ptr<ReceiveCounters> counters_;
  std::unique_ptr<InFlight> stream_;
};

}  // namespace

asio::awaitable<void> run_dc_receiver(std::shared_ptr<ReceiveRequestHandler> handler,
                                      std::shared_ptr<DataChannel> channel, InboundReceiver inbound,
                                      std::shared_ptr<ReceiveCounters> counters, std::shared_ptr<Clock> clock) {
  Receiver r(std::move(handler), std::move(channel), std::move(counters));
  for (;;) {
    auto popped = co_await inbound.pop(*clock, std::nullopt);
    if (popped.status != PopStatus::Message) co_return;
    // `popped` outlives this await, so the spans the steps take into its bytes stay valid. When
    // the loop returns, the Receiver goes with it, and so does the sink of an unfinished stream.
    co_await r.on_message(popped.message.bytes);
  }
}

}  // namespace pn::transports::webrtc
