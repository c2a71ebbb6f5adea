/*
 * Adapts the data channel's callbacks to a session's ChannelRequestHandler and wraps the
 * transport's answering behind the service interface. Answering builds a request adapter, which
 * passes prepares and single uploads on directly. A stream instead gets a sink that starts at the
 * handler's committed wire offset and turns its frames into uploads. The adapter and its sinks
 * share ownership of the handler, so it lives as long as the channel can call it.
 */
#include "services/nearby/recv/webrtc_answerer.hpp"

#include "domain/crypto/encoding.hpp"

namespace pn::nearby::recv::webrtc {

namespace {

namespace asio = boost::asio;
namespace w = transports::webrtc;

// Holds the running position of one stream. Frames carry no offset of their own here, so they must
// arrive in order and one at a time.
class FrameUploads final : public w::StreamSink {
 public:
  FrameUploads(std::shared_ptr<ChannelRequestHandler> h, FileId16 file, std::string token, std::uint64_t offset)
      : handler_(std::move(h)), file_(file), token_(std::move(token)), offset_(offset) {}

  asio::awaitable<w::DcAnswer> frame(std::span<const std::uint8_t> frame) override {
    transfer::UploadRequest r{file_, offset_, token_, frame};
    auto done = co_await handler_->upload(std::move(r));
    if (!done) co_return std::unexpected(done.error());
    // Moves on only after the upload succeeded: a 1000-byte frame taken at 4096 puts the next at
    // 5096, while a refused one leaves the offset at 4096.
    offset_ += frame.size();
    co_return w::DcAnswer{};
  }

 private:
  std::shared_ptr<ChannelRequestHandler> handler_;
  FileId16 file_;
  std::string token_;
  std::uint64_t offset_;
};

class Requests final : public w::ReceiveRequestHandler {
 public:
  explicit Requests(std::shared_ptr<ChannelRequestHandler> h) : handler_(std::move(h)) {}

  bool accepts_stream() override { return true; }

  asio::awaitable<std::expected<w::PrepareGrant, std::string>> prepare(transfer::PrepareUploadBody body) override {
    // Copied before the body is moved into the handler, because the grant has to name the session
    // afterwards.
    std::string sid = body.session_id;
    auto tokens = co_await handler_->prepare(std::move(body));
    if (!tokens) co_return std::unexpected(tokens.error());
    co_return w::PrepareGrant{std::move(sid), std::move(*tokens)};
  }

  asio::awaitable<w::DcAnswer> upload(std::array<std::uint8_t, 16> file_id, std::string token, std::uint64_t value,
                                      std::span<const std::uint8_t> payload) override {
    transfer::UploadRequest r{file_id, value, std::move(token), payload};
    co_return co_await handler_->upload(std::move(r));
  }

  asio::awaitable<std::expected<w::StreamGrant, std::string>> stream_begin(std::array<std::uint8_t, 16> file_id,
                                                                           std::string token, std::uint64_t) override {
    // The sender resumes a stream where this side committed (it asked
    // before the rung opened), so its first frame lands there.
    auto point = handler_->stream_point(file_id);
    // Covers a file that was never prepared, and also a handler that keeps the default
    // stream_point, which returns nothing.
    if (!point) co_return std::unexpected(std::string("unknown-file"));
    // The start is the wire offset, not the count of written bytes, since uploads are placed by
    // wire position.
    auto sink = std::make_unique<FrameUploads>(handler_, file_id, std::move(token), point->wire);
    co_return w::StreamGrant{point->block_size, std::move(sink)};
  }

 private:
  std::shared_ptr<ChannelRequestHandler> handler_;
};

// Owns the answered connection for the receive path. A null peer is tolerated: close does nothing
// and there are no unread lines.
class AnsweredPeer final : public PeerConnection {
 public:
  explicit AnsweredPeer(std::unique_ptr<w::WebRtcPeer> peer) : peer_(std::move(peer)) {}
  asio::awaitable<void> close() override {
    if (peer_) co_await peer_->close();
  }
  std::vector<ControlMessage> take_unread() override { return peer_ ? peer_->take_unread() : std::vector<ControlMessage>{}; }

 private:
  std::unique_ptr<w::WebRtcPeer> peer_;
};

class Answerer final : public WebrtcAnsweringService {
 public:
  explicit Answerer(std::shared_ptr<w::WebRtcPaths> paths) : paths_(std::move(paths)) {}
  asio::awaitable<Result<std::shared_ptr<PeerConnection>>> answer(ControlTransportHandle transport,
                                                                  std::array<std::uint8_t, 16> session_id,
                                                                  std::shared_ptr<ChannelRequestHandler> handler) override {
    // The transport is handed over to the answering, so control lines it read but did not use have
    // to be fetched back through the peer's take_unread.
    auto peer = co_await paths_->answer(session_id, std::move(transport), channel_requests(std::move(handler)));
    if (!peer) co_return fail(peer.error());
    co_return std::make_shared<AnsweredPeer>(std::move(*peer));
  }

 private:
  std::shared_ptr<w::WebRtcPaths> paths_;
};

}  // namespace

// Also what the answerer itself uses, so a caller that takes the adapter directly gets the same
// request behaviour as a live session.
std::shared_ptr<w::ReceiveRequestHandler> channel_requests(std::shared_ptr<ChannelRequestHandler> handler) {
  return std::make_shared<Requests>(std::move(handler));
}

std::shared_ptr<WebrtcAnsweringService> make_webrtc_answerer(std::shared_ptr<w::WebRtcPaths> paths) {
  return std::make_shared<Answerer>(std::move(paths));
}

}  // namespace pn::nearby::recv::webrtc
