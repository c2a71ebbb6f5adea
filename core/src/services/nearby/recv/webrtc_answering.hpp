#pragma once
// What a receive path needs of the WebRTC transport: an answering service
// that answers a sender's offer, opens the session's data channel and from
// then on hands every data-channel request to the session's request
// handler; and the peer connection it leaves open, closed by the receive
// path when the session ends.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "ports/transports/control_transport.hpp"
#include "transfer/inband_engine.hpp"

namespace pn::nearby::recv::webrtc {

// The requests of one session's data channel, one call per request. The
// two pass-through requests are opaque here: they go to the receiver's
// data-path handler unchanged.
class ChannelRequestHandler {
 public:
  virtual ~ChannelRequestHandler() = default;
  virtual boost::asio::awaitable<transfer::PrepareAnswer> prepare(transfer::PrepareUploadBody body) = 0;
  // The frames stay the caller's until the upload completes.
  virtual boost::asio::awaitable<transfer::Answer> upload(transfer::UploadRequest request) = 0;
  virtual boost::asio::awaitable<std::uint64_t> pass_through_pair(std::uint64_t first, std::uint64_t second) = 0;
  virtual boost::asio::awaitable<transfer::Answer> stream_begin(transfer::StreamBeginRequest request) = 0;
  virtual boost::asio::awaitable<std::uint64_t> pass_through_one(std::uint64_t arg) = 0;
  // Where a stream of this file goes on from (its committed wire offset)
  // and its block size; nothing for a file not prepared.
  virtual std::optional<transfer::BlockProgress> stream_point(const FileId16&) { return std::nullopt; }
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual boost::asio::awaitable<void> close() = 0;
  // Control lines the answering read off the wire that were not its own.
  virtual std::vector<ControlMessage> take_unread() { return {}; }
};

class WebrtcAnsweringService {
 public:
  virtual ~WebrtcAnsweringService() = default;
  // `transport` yields the offer first, then reads the session's control
  // wire. Completes once the data channel is open.
  virtual boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> answer(
      ControlTransportHandle transport, std::array<std::uint8_t, 16> session_id,
      std::shared_ptr<ChannelRequestHandler> handler) = 0;
};

}  // namespace pn::nearby::recv::webrtc
