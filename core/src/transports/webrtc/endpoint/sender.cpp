/*
 * Sends prepares, uploads and streams over a data channel and pairs answers with requests by order
 * alone. A request takes `request_lock_`, checks `out_of_step_`, sends, and takes the next inbound
 * message as its answer. When an answer may still be on its way after the wait is over,
 * `out_of_step_` is set and later requests are refused before they send. A stream holds the lock
 * from its begin to the end of its exchange, pauses while the channel has too much buffered, and
 * after a failure collects leftover answers before it lets the lock go.
 */
#include "transports/webrtc/endpoint/sender.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "transports/lan/localsend/upload_bodies.hpp"

namespace pn::transports::webrtc {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

DataEndpointError transport(std::string text) { return DataEndpointError::transport(std::move(text)); }

// Whole seconds print as seconds: 60000 ms gives "60s", 1500 ms gives "1500ms".
std::string display_ms(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

DataStatus check_ack(const DcMessage& message, std::string_view unexpected) {
  // Ruled out before byte 0 is read. Of the failures here only a refused ack becomes an HTTP
  // status; the others are transport errors, so a caller can tell a receiver's no from a broken
  // exchange.
  if (message.bytes.empty()) return std::unexpected(transport("empty webrtc response"));
  if (message.bytes[0] != static_cast<std::uint8_t>(DcKind::Ack)) return std::unexpected(transport(std::string(unexpected)));
  auto ack = decode_ack(std::span(message.bytes).subspan(1));
  if (!ack) return std::unexpected(transport("malformed upload ack"));
  if (!ack->accepted) return std::unexpected(DataEndpointError::http_status(500, ack->reason));
  return {};
}

WebRtcEndpoint::WebRtcEndpoint(asio::any_io_executor executor, std::shared_ptr<Clock> clock, EndpointParts parts,
                               std::chrono::milliseconds per_request, std::chrono::milliseconds prepare_limit)
    : clock_(std::move(clock)),
      channel_(std::move(parts.channel)),
      inbound_(std::move(parts.inbound)),
      close_(std::move(parts.close)),
      drop_(std::move(parts.drop)),
      per_request_(per_request),
      prepare_limit_(prepare_limit),
      request_lock_(std::move(executor)) {
  // The channel keeps this callback and may outlive the endpoint. A weak pointer lets a late call
  // find nothing instead of touching a destroyed member.
  std::weak_ptr<async_runtime::Notify> weak = drained_;
  channel_->set_buffered_amount_low(kLowWater, [weak] {
    if (auto n = weak.lock()) n->notify_all();
  });
}

WebRtcEndpoint::~WebRtcEndpoint() {
  channel_->set_buffered_amount_low(kLowWater, {});
  // close() sets `closed_` as its first step, so a session is ended by close or by drop, not by
  // both.
  if (!closed_.load() && drop_) drop_();
}

DataStatus WebRtcEndpoint::send(std::span<const std::uint8_t> message, std::string_view what) {
  auto sent = channel_->send(message);
  if (!sent) return std::unexpected(transport(fmt::format("{}: {}", what, sent.error())));
  return {};
}

asio::awaitable<WebRtcEndpoint::Answered> WebRtcEndpoint::next_answer(std::chrono::milliseconds limit,
                                                                      std::string_view timeout_text) {
  auto popped = co_await inbound_.pop(*clock_, limit);
  switch (popped.status) {
    case PopStatus::Message: co_return Answered{std::move(popped.message), std::nullopt};
    case PopStatus::TimedOut:
      // Its answer may still come and would answer the next request.
      out_of_step_.store(true);
      co_return Answered{std::nullopt, transport(std::string(timeout_text))};
    case PopStatus::Cancelled:
      // The request has already gone out, so its answer can still arrive, just as after a timeout.
      out_of_step_.store(true);
      co_return Answered{std::nullopt, transport("webrtc request cancelled")};
    case PopStatus::Closed: break;
  }
  co_return Answered{std::nullopt, transport("webrtc channel closed")};
}

asio::awaitable<DataResult<PrepareUploadResp>> WebRtcEndpoint::prepare(Id16 session_id, SessionKeys64 keys,
                                                                       std::vector<FileMeta> files) {
  std::array<std::uint8_t, 32> pub{};
  // Only the first 32 bytes of `keys` go into the body; the rest stays here.
  std::copy_n(keys.data(), 32, pub.begin());
  co_return co_await prepare_body(lan::prepare_upload_body(session_id, pub, files));
}

asio::awaitable<DataResult<PrepareUploadResp>> WebRtcEndpoint::prepare_body(std::string body) {
  // The kind byte counts against the message limit. The test comes before the lock, so an
  // oversized body fails without waiting its turn.
  if (body.size() > kMaxDcMessage - 1)
    co_return std::unexpected(transport(fmt::format("prepare body is {} bytes, above the {} byte datachannel message limit",
                                                    body.size(), kMaxDcMessage)));
  auto message = with_kind(DcKind::Prepare, body);
  // Held until this coroutine returns, so no other request can send or pop between this send and
  // its answer.
  auto guard = co_await request_lock_.lock();
  if (!guard) co_return std::unexpected(transport("webrtc request cancelled"));
  // Tested only once the lock is held, because the request ahead may have lost its answer while
  // this one waited.
  if (out_of_step_.load()) co_return std::unexpected(transport(std::string(kOutOfStep)));
  if (auto s = send(message, "webrtc send"); !s) co_return std::unexpected(s.error());
  auto got = co_await next_answer(prepare_limit_, "webrtc response timed out");
  if (got.error) co_return std::unexpected(*got.error);
  const auto& m = got.message->bytes;
  if (m.empty()) co_return std::unexpected(transport("empty webrtc response"));
  if (m[0] != static_cast<std::uint8_t>(DcKind::PrepareResp))
    co_return std::unexpected(transport("unexpected webrtc response to prepare"));
  // Skips the kind byte; the empty check above keeps the size from wrapping below zero.
  auto resp = read_prepare_resp(std::string_view(reinterpret_cast<const char*>(m.data()) + 1, m.size() - 1));
  if (!resp) co_return std::unexpected(transport(fmt::format("decode prepare resp: {}", resp.error().message())));
  if (!resp->ok) co_return std::unexpected(transport(fmt::format("prepare rejected: {}", resp->reason)));
  PrepareUploadResp out;
  out.session_id = resp->session_id;
  out.upload_stream = resp->upload_stream;
  for (auto& [id, token] : resp->tokens) {
    // Each id must decode from hex to 16 bytes. One bad id fails the whole prepare rather than
    // leaving a file without its token.
    if (!encoding::from_hex_array<16>(id)) co_return std::unexpected(transport(fmt::format("decode prepare resp: bad file id {}", id)));
    out.tokens[id] = token;
  }
  co_return out;
}

asio::awaitable<DataStatus> WebRtcEndpoint::upload(Id16, Id16 file_id, std::string token, std::uint64_t offset,
                                                   std::span<const std::uint8_t> body) {
  // Worked out from the parts, so a body that is too large is refused before it is copied into an
  // envelope.
  const std::size_t size = 1 + kEnvelopeHead + token.size() + body.size();
  if (size > kMaxDcMessage)
    co_return std::unexpected(transport(
        fmt::format("upload envelope is {} bytes, above the {} byte datachannel message limit", size, kMaxDcMessage)));
  auto message = encode_envelope(DcKind::Upload, file_id, offset, token, body);
  auto guard = co_await request_lock_.lock();
  if (!guard) co_return std::unexpected(transport("webrtc request cancelled"));
  if (out_of_step_.load()) co_return std::unexpected(transport(std::string(kOutOfStep)));
  if (auto s = send(message, "webrtc send"); !s) co_return s;
  auto got = co_await next_answer(per_request_, "webrtc response timed out");
  if (got.error) co_return std::unexpected(*got.error);
  co_return check_ack(*got.message, "unexpected webrtc response to upload");
}

asio::awaitable<DataStatus> WebRtcEndpoint::wait_for_drain() {
  using namespace asio::experimental::awaitable_operators;
  // Starts at the maximum so the first reading above the high mark becomes the low. The stall
  // limit runs from the last new low, not from the start: if the amount falls from 3000000 to
  // 2900000 after 40 seconds, the 60 seconds begin again there, and a slow path that keeps
  // draining does not fail.
  std::uint64_t lowest = UINT64_MAX;
  std::int64_t lowest_at = clock_->monotonic_ms();
  for (;;) {
    // Armed before the amount is read, so a drain that falls between the reading and the wait is
    // not missed.
    const auto ticket = drained_->arm();
    const std::uint64_t amount = channel_->buffered_amount();
    if (amount <= kHighWater) co_return DataStatus{};
    const std::int64_t now = clock_->monotonic_ms();
    if (amount < lowest) {
      lowest = amount;
      lowest_at = now;
    } else if (now - lowest_at > kStallLimit.count()) {
      co_return std::unexpected(transport(fmt::format("webrtc stream stalled: {} bytes buffered, no drain in {}",
                                                      amount, display_ms(kStallLimit))));
    }
    // The notification comes at the low mark, 1048576 bytes, while sending may resume at 2097152.
    // The short sleep lets the loop see the amount pass the high mark sooner, and keeps the stall
    // test running when no notification comes.
    auto woken = drained_->wait(ticket) || clock_->sleep_for(50ms);
    auto first = co_await std::move(woken);
    // Index 0 is the notification and 1 the sleep; false from either one means the wait was
    // cancelled.
    if ((first.index() == 0 && !std::get<0>(first)) || (first.index() == 1 && !std::get<1>(first)))
      co_return std::unexpected(transport("webrtc request cancelled"));
  }
}

// Sends the chunks, then the end, and waits for its ack. `ended` turns true only once that answer
// is in, which tells the caller whether a failure left the receiver's stream open.
asio::awaitable<DataStatus> WebRtcEndpoint::stream_body(std::uint64_t length, ChunkSource& source, bool& ended) {
  std::uint64_t sent = 0;
  for (std::uint64_t index = 0;; ++index) {
    // A refusal the receiver sent mid-stream ends the stream now.
    if (auto early = inbound_.try_pop()) {
      // Any message at this point stops the stream. Even an accepting ack is an error, since the
      // end has not been sent yet.
      auto checked = check_ack(*early, "unexpected webrtc response to stream");
      if (!checked) co_return checked;
      co_return std::unexpected(transport("unexpected mid-stream ack"));
    }
    auto chunk = co_await source.chunk(index);
    if (!chunk) co_return std::unexpected(chunk.error());
    // An empty optional is the source's end of data.
    if (!*chunk) break;
    auto bytes = **chunk;
    // Tested before any of this chunk goes out, so the receiver is not sent more than was
    // declared.
    if (sent + bytes.size() > length)
      co_return std::unexpected(transport("streamed body exceeds declared content-length"));
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kStreamChunk);
      // Waited for before each message rather than each chunk, so the buffered amount passes the
      // high mark by one message at most.
      if (auto d = co_await wait_for_drain(); !d) co_return d;
      auto message = with_kind(DcKind::StreamBytes, bytes.first(n));
      if (auto s = send(message, "webrtc stream chunk"); !s) co_return s;
      bytes = bytes.subspan(n);
      sent += n;
    }
  }
  // Returns without sending the end; drain_after_failure sends it to close the receiver's stream.
  if (sent < length) co_return std::unexpected(transport(fmt::format("streamed body is {} bytes, declared {}", sent, length)));
  const std::uint8_t end[] = {static_cast<std::uint8_t>(DcKind::StreamEnd)};
  if (auto s = send(end, "webrtc stream end"); !s) co_return s;
  auto got = co_await next_answer(per_request_, "webrtc response timed out");
  if (got.error) co_return std::unexpected(*got.error);
  // The end was answered: the exchange is complete whatever the answer.
  ended = true;
  co_return check_ack(*got.message, "unexpected webrtc response to stream");
}

// Closes a stream that broke off and clears its answers so the next request starts in step. The
// receiver may owe two acks, one for a failure mid-stream and one for the end, so it pops until it
// has been quiet. It runs under the lock of upload_stream.
asio::awaitable<void> WebRtcEndpoint::drain_after_failure() {
  const std::uint8_t end[] = {static_cast<std::uint8_t>(DcKind::StreamEnd)};
  (void)channel_->send(end);
  const std::int64_t until = clock_->monotonic_ms() + per_request_.count();
  bool answered = false;
  for (;;) {
    const std::int64_t left = until - clock_->monotonic_ms();
    if (left <= 0) break;
    // Up to 500 ms of quiet ends the loop, and `per_request_` bounds the whole. With 800 ms
    // allowed and an ack after 400 ms, the next pop waits at most the 400 ms left.
    auto popped = co_await inbound_.pop(*clock_, std::chrono::milliseconds(std::min<std::int64_t>(left, 500)));
    if (popped.status != PopStatus::Message) break;
    answered = true;
  }
  // Nothing came back for the end: its answer may still be on the way.
  if (!answered) out_of_step_.store(true);
}

asio::awaitable<DataStatus> WebRtcEndpoint::upload_stream(Id16, Id16 file_id, std::string token, std::uint64_t,
                                                          std::uint64_t length, ChunkSource& source) {
  auto guard = co_await request_lock_.lock();
  if (!guard) co_return std::unexpected(transport("webrtc request cancelled"));
  if (out_of_step_.load()) co_return std::unexpected(transport(std::string(kOutOfStep)));
  // The value field holds the stream's length here, where an upload puts its offset.
  auto begin = encode_envelope(DcKind::StreamBegin, file_id, length, token, {});
  if (begin.size() > kMaxDcMessage)
    co_return std::unexpected(transport(
        fmt::format("upload envelope is {} bytes, above the {} byte datachannel message limit", begin.size(), kMaxDcMessage)));
  if (auto s = send(begin, "webrtc stream arm"); !s) co_return s;
  auto armed = co_await next_answer(per_request_, "webrtc stream arm timed out");
  if (armed.error) co_return std::unexpected(*armed.error);
  // A refused begin opened no stream for this request, so there is nothing to end or drain.
  if (auto ok = check_ack(*armed.message, "unexpected webrtc response to stream"); !ok) co_return ok;
  bool ended = false;
  auto done = co_await stream_body(length, source, ended);
  // Skipped when the end was answered, as nothing more is due, and when the endpoint is already
  // out of step, as draining would not make it usable again.
  if (!done && !ended && !out_of_step_.load()) co_await drain_after_failure();
  co_return done;
}

asio::awaitable<void> WebRtcEndpoint::close() {
  // The exchange lets one caller through; a second returns at once, without waiting for the first
  // to finish.
  if (closed_.exchange(true)) co_return;
  inbound_.close();
  if (close_) co_await close_();
}

}  // namespace pn::transports::webrtc
