#pragma once
// Candidate gathering alone, over libnice as webrtcbin drives it (one
// stream, one component, trickle, the same STUN, TURN, relay policy and
// local addresses): the candidates a peer connection of the same
// configuration gathers, without GStreamer, DTLS or SCTP behind them. The
// reflexive probe asks for nothing more, so a process that never opens a
// session loads none of the rest.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "domain/pn_error.hpp"
#include "transports/webrtc/stack.hpp"

namespace pn::transports::webrtc {

class RtcGathering {
 public:
  virtual ~RtcGathering() = default;
  // No callback runs once this returned; the agent goes in the background.
  virtual void stop() = 0;
};

// Each local candidate in its attribute form ("candidate:..."), then nothing
// once gathering is over; called on the gathering's own thread.
using OnGathered = std::function<void(std::optional<std::string>)>;
using GatherStarter = std::function<Result<std::unique_ptr<RtcGathering>>(const PeerConfig&, OnGathered)>;

Result<std::unique_ptr<RtcGathering>> nice_gather(const PeerConfig& config, OnGathered on_gathered);

}  // namespace pn::transports::webrtc
