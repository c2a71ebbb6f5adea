#pragma once
// Candidate gathering alone: the candidates a peer connection of a
// configuration gathers, with no session behind them (the reflexive probe
// asks for nothing more).
// - A configuration that may use host candidates offers a host candidate
//   first, on the first address its filters keep: an ICE agent gathers it
//   at once by binding a socket there, and so does `host_gather`, with no
//   agent and no library behind it, so a LAN send pays nothing for it.
// - A relay-only configuration's first candidate is a relay allocation:
//   that takes libnice as webrtcbin drives it (one stream, one component,
//   trickle, the same STUN, TURN, relay policy and local addresses), in the
//   WebRTC module (`nice_gather`).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "transports/webrtc/stack.hpp"

namespace pn::transports::webrtc {

class RtcGathering {
 public:
  virtual ~RtcGathering() = default;
  // No callback runs once this returned; an agent goes in the background.
  virtual void stop() = 0;
};

// Each local candidate in its attribute form ("candidate:..."), then nothing
// once gathering is over; called on a thread of the gathering's.
using OnGathered = std::function<void(std::optional<std::string>)>;
using GatherStarter =
    std::function<boost::asio::awaitable<Result<std::unique_ptr<RtcGathering>>>(PeerConfig, OnGathered)>;

// The host candidate of `config`, then the end; the end alone when it has
// no address. Relay-only configurations are not its to gather.
Result<std::unique_ptr<RtcGathering>> host_gather(const PeerConfig& config, OnGathered on_gathered);

// Over libnice, in the WebRTC module.
Result<std::unique_ptr<RtcGathering>> nice_gather(const PeerConfig& config, OnGathered on_gathered);

// The program's: host candidates without an agent, a relay-only
// configuration over the module (loaded first, waited for without holding
// a thread, at most `wait`).
GatherStarter program_gather(std::shared_ptr<Clock> clock, std::chrono::milliseconds wait);

}  // namespace pn::transports::webrtc
