#pragma once
// What the send and receive sides ask of the WebRTC transport: the sender's
// "server-p2p" rung, the receiver's answer to an offer, and this device's
// own "server-p2p" candidate for a candidate exchange.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "ports/transports/control_transport.hpp"
#include "ports/transports/data_endpoint.hpp"
#include "transports/webrtc/endpoint/receiver.hpp"
#include "transports/webrtc/peer.hpp"

namespace pn::transports::webrtc {

class WebRtcPaths {
 public:
  virtual ~WebRtcPaths() = default;
  // Establishes as offerer over `control` and wraps the channel.
  virtual boost::asio::awaitable<Result<std::shared_ptr<DataEndpoint>>> open_rung(
      ControlTransportHandle control, std::array<std::uint8_t, 16> session_id,
      std::chrono::milliseconds per_request) = 0;
  // The same for a session established again during its transfer.
  virtual boost::asio::awaitable<Result<std::shared_ptr<DataEndpoint>>> renegotiate_rung(
      ControlTransportHandle control, std::array<std::uint8_t, 16> session_id,
      std::chrono::milliseconds per_request) = 0;
  // Answers the offer `transport` yields first; the channel's requests go
  // to `handler` until the peer is closed.
  virtual boost::asio::awaitable<Result<std::unique_ptr<WebRtcPeer>>> answer(
      std::array<std::uint8_t, 16> session_id, ControlTransportHandle transport,
      std::shared_ptr<ReceiveRequestHandler> handler) = 0;
  // ("server-p2p", address), or nothing when no candidate can be had.
  virtual boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> probe() = 0;
};

}  // namespace pn::transports::webrtc
