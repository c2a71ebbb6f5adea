#pragma once
// What the WebRTC service asks of the program around it.

#include <optional>

#include <boost/asio/ip/address_v4.hpp>

#include "transports/webrtc/ice_config.hpp"

namespace pn {
class TurnCredentials;
}

namespace pn::webrtc_service {

class WebRtcContext {
 public:
  virtual ~WebRtcContext() = default;
  // A copy of the signalling side's TURN credential, when one is cached.
  virtual std::optional<transports::webrtc::CachedTurn> turn_credential() = 0;
  // This device's LAN IPv4 address, the probe's cache key.
  virtual std::optional<boost::asio::ip::address_v4> lan_ipv4() = 0;
};

// The program's: the signalling side's TURN credential and the route probe.
std::shared_ptr<WebRtcContext> make_webrtc_context(std::shared_ptr<TurnCredentials> turn);

}  // namespace pn::webrtc_service
