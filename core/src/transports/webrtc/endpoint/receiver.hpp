#pragma once
// The receiving side of the "pellun-data" channel: reads the session's
// inbound queue, hands prepares, uploads and streamed frames to the receive
// side's request handler and answers each with a prepare response or an
// ack. It never fails: every problem is answered on the channel.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/clock/clock.hpp"
#include "transfer/offered_files.hpp"
#include "transports/webrtc/channel.hpp"
#include "transports/webrtc/endpoint/frame_assembler.hpp"

namespace pn::transports::webrtc {

using DcAnswer = std::expected<void, std::string>;

struct PrepareGrant {
  std::string session_id;
  std::map<std::string, std::string> tokens;  // file id text -> token
};

// One accepted stream; dropping it tells the handler the stream ended.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // One whole frame, its 4 length bytes included.
  virtual boost::asio::awaitable<DcAnswer> frame(std::span<const std::uint8_t> frame) = 0;
};

struct StreamGrant {
  std::uint32_t max_frame_body = 0;  // the frame limit is this plus 16
  std::unique_ptr<StreamSink> sink;
};

class ReceiveRequestHandler {
 public:
  virtual ~ReceiveRequestHandler() = default;
  virtual bool accepts_stream() = 0;
  virtual boost::asio::awaitable<std::expected<PrepareGrant, std::string>> prepare(transfer::PrepareUploadBody body) = 0;
  // `payload` stays valid until the answer.
  virtual boost::asio::awaitable<DcAnswer> upload(std::array<std::uint8_t, 16> file_id, std::string token,
                                                  std::uint64_t value, std::span<const std::uint8_t> payload) = 0;
  virtual boost::asio::awaitable<std::expected<StreamGrant, std::string>> stream_begin(
      std::array<std::uint8_t, 16> file_id, std::string token, std::uint64_t declared) = 0;
};

struct ReceiveCounters {
  std::atomic<std::uint64_t> uploads{0};
  std::atomic<std::uint64_t> stream_begins{0};
};

// Ends when the queue ends (the channel closed) or the task is aborted.
boost::asio::awaitable<void> run_dc_receiver(std::shared_ptr<ReceiveRequestHandler> handler,
                                             std::shared_ptr<DataChannel> channel, InboundReceiver inbound,
                                             std::shared_ptr<ReceiveCounters> counters, std::shared_ptr<Clock> clock);

}  // namespace pn::transports::webrtc
