#pragma once
// The receiving side of a path ask: the sender's "path-switch" names the lane
// it wants with its offers and capabilities; this device works out the lanes
// both can use, puts a step to its user, waits for the decision within the
// negotiation clock and answers with a "path-switch" of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/wire/control/path_messages.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/sessions/guidance/state.hpp"

namespace pn::guidance::path_ask {

inline constexpr std::chrono::milliseconds kNegotiationBudget{120'000};
// The decision byte the ask adds: nobody decided in time.
inline constexpr std::uint8_t kNobodyDecided = 5;

// The caller's negotiation clock: armed once, never extended.
struct NegotiationClock {
  std::optional<std::int64_t> deadline_ms;
};

void hold_negotiation_clock(Clock& clock, NegotiationClock& negotiation_clock, std::string_view session_id);

struct PathAskContext {
  // The session's negotiations.
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Clock> clock;
  std::optional<std::string> peer_label;
  std::int64_t deadline_ms = 0;  // the armed negotiation clock
  ControlTransportHandle wire;
  std::string session_id;
  control::PathSwitch ask;
  // Hands each raised step to the session listener's on_guided_step.
  StepSink sink;
  // Arms the session's peer_transfer row; the guard is released when the ask
  // returns. Optional.
  std::function<std::shared_ptr<void>()> arm_session_row;
  std::string local_id;
  std::string peer_id;
  std::optional<std::string> adoption_token;
};

// True when this device answered (whatever the answer), false when nobody
// decided within the clock and nothing was sent.
boost::asio::awaitable<bool> answer_path_ask(PathAskContext context);

// The step the receive loop raises for a peer's switch it applied.
bool raise_inbound_switch_step(Registry& registry, Clock& clock, std::string_view session_id, Lane lane);

// A peer's "webrtc-offer" this device has no WebRTC transport to answer:
// refused as an ask for a lane it cannot take is, with a "path-switch" to
// server-p2p and "peer-declined", so the peer moves on to another path at
// once instead of waiting out its offer. True when the refusal went out.
boost::asio::awaitable<bool> refuse_webrtc_offer(std::shared_ptr<Registry> registry, std::string session_id,
                                                ControlTransportHandle wire);

// A peer's "path-switch" on a receive session's control wire: the session is
// tracked with `sink` for its steps; a lane the text does not name, or a
// switch numbered at or below the last one applied, changes nothing (false);
// else the switch is applied and its step raised.
bool apply_inbound_switch(Registry& registry, Clock& clock, const std::string& session_id, const control::PathSwitch& sw,
                          StepSink sink);

}  // namespace pn::guidance::path_ask
