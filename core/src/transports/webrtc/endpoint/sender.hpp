#pragma once
// WebRtcEndpoint: the "server-p2p" DataEndpoint over a session's data
// channel. Requests carry no id: the request lock orders them and each takes
// the next inbound message as its answer. A request that timed out leaves
// its answer still to come, so from then on the endpoint refuses every
// request (out of step) and the sender opens the rung again.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/async_runtime/async_mutex.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/data_endpoint.hpp"
#include "transports/webrtc/channel.hpp"
#include "transports/webrtc/dc_protocol.hpp"

namespace pn::transports::webrtc {

inline constexpr std::chrono::milliseconds kPrepareLimit{120'000};
// What a stream keeps queued in the data channel: the stack's own buffers
// already hold the path's worth in flight, and every queued MiB is the
// process's resident memory. What waits here also counts against the
// stream's in-flight window while moving nothing: with 4 MiB queued a
// relayed path spent its window in our own queue and waited on the
// receiver's commits.
inline constexpr std::uint64_t kLowWater = 1'048'576;
inline constexpr std::uint64_t kHighWater = 2'097'152;
inline constexpr std::chrono::milliseconds kStallLimit{60'000};
inline constexpr std::string_view kOutOfStep =
    "webrtc endpoint out of step: an earlier request's answer never came";

struct EndpointParts {
  std::shared_ptr<DataChannel> channel;
  InboundReceiver inbound;
  // Ends the session: its remote-signal task and its peer connection.
  std::function<boost::asio::awaitable<void>()> close;
  // Runs when the endpoint is dropped without close.
  std::function<void()> drop;
};

class WebRtcEndpoint final : public DataEndpoint {
 public:
  WebRtcEndpoint(boost::asio::any_io_executor executor, std::shared_ptr<Clock> clock, EndpointParts parts,
                 std::chrono::milliseconds per_request, std::chrono::milliseconds prepare_limit = kPrepareLimit);
  ~WebRtcEndpoint() override;

  boost::asio::awaitable<DataResult<PrepareUploadResp>> prepare(Id16 session_id, SessionKeys64 keys,
                                                                std::vector<FileMeta> files) override;
  boost::asio::awaitable<DataStatus> upload(Id16 session_id, Id16 file_id, std::string token, std::uint64_t offset,
                                            std::span<const std::uint8_t> body) override;
  // The stream's declared length is the rest of the file from `offset`; the
  // receiver places its frames from there.
  boost::asio::awaitable<DataStatus> upload_stream(Id16 session_id, Id16 file_id, std::string token,
                                                   std::uint64_t offset, std::uint64_t length,
                                                   ChunkSource& source) override;
  bool supports_stream() const override { return true; }
  std::string_view path_class() const override { return "server-p2p"; }
  boost::asio::awaitable<void> close() override;

  // The prepare of an already-written body (what prepare() sends).
  boost::asio::awaitable<DataResult<PrepareUploadResp>> prepare_body(std::string body);

 private:
  struct Answered {
    std::optional<DcMessage> message;
    std::optional<DataEndpointError> error;
  };
  // Waits for the next inbound message; the caller holds the request lock.
  boost::asio::awaitable<Answered> next_answer(std::chrono::milliseconds limit, std::string_view timeout_text);
  boost::asio::awaitable<DataStatus> wait_for_drain();
  boost::asio::awaitable<DataStatus> stream_body(std::uint64_t length, ChunkSource& source, bool& ended);
  boost::asio::awaitable<void> drain_after_failure();
  DataStatus send(std::span<const std::uint8_t> message, std::string_view what);

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<DataChannel> channel_;
  InboundReceiver inbound_;
  std::function<boost::asio::awaitable<void>()> close_;
  std::function<void()> drop_;
  const std::chrono::milliseconds per_request_;
  const std::chrono::milliseconds prepare_limit_;
  async_runtime::AsyncMutex request_lock_;
  std::shared_ptr<async_runtime::Notify> drained_ = std::make_shared<async_runtime::Notify>();
  std::atomic<bool> out_of_step_{false};
  std::atomic<bool> closed_{false};
};

// The ack checks of an upload or a stream step: "empty webrtc response",
// `unexpected` for another kind, "malformed upload ack", a refused ack as
// status 500 with its reason.
DataStatus check_ack(const DcMessage& message, std::string_view unexpected);

}  // namespace pn::transports::webrtc
