#pragma once
// The rung peek: between a receiver's candidates reply and the sender's
// choice of data path, the one reader of the control wire. It reports what
// arrived under one time budget; WebRTC signalling that runs ahead of its
// offer is buffered, unrelated lines are skipped.

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::nearby::recv::peek {

inline constexpr std::size_t kMaxBufferedSignals = 64;

struct Rung {
  ControlMessage marker;  // a session-hello or a webrtc-offer
  std::vector<ControlMessage> buffered;
};
struct NewCandidates {
  std::string session_id;
};
struct UnknownPeer {};
struct Expired {
  PnError error;
};
struct QuickShareEnd {};
struct PeerWifiCaps {
  control::PeerWifiCapsAdv caps;
};
struct PathHold {};
struct PathSwitch {
  control::PathSwitch sw;
};
struct WireError {
  PnError error;
};

using RungPeek =
    std::variant<Rung, NewCandidates, UnknownPeer, Expired, QuickShareEnd, PeerWifiCaps, PathHold, PathSwitch, WireError>;

// "rung-peek: no rung selected within {}", the budget as "20s" / "1.5s".
std::string expired_text(std::chrono::milliseconds budget);

// Never fails otherwise: expiry and wire errors are outcomes. A zero budget
// expires at once, even with a line waiting.
boost::asio::awaitable<RungPeek> peek_rung(Clock& clock, std::chrono::milliseconds budget, std::string session_id,
                                           ControlTransportHandle transport);

}  // namespace pn::nearby::recv::peek
