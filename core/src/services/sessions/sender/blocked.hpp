#pragma once
// Every allowed data path of a file is gone: tell the receiver why, heal
// with a growing back-off for at most 120 s, and follow what the user or the
// peer decides through the path guidance.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "services/sessions/sender/file_run.hpp"

namespace pn::sessions {

inline constexpr std::int64_t kBlockedLimitMs = 120'000;

// "peer-paused" and "peer-away" lie with the peer.
bool reason_is_peer_side(std::string_view reason);
// "wifi-off", "peer-away" or "internet-off" from the classes of the rungs.
std::string choose_blocked_reason(const std::vector<std::uint8_t>& classes, bool lane_unavailable, bool internet_up);
// The back-off before heal number `heals` + 1: 3^heals s, 1 to 30 s.
std::chrono::seconds heal_backoff(std::uint32_t heals);

// A supervise that failed at the control wire itself, not for want of a
// rung, of an answer in time or for a cancel: no heal can ask the receiver
// anything over that wire again.
bool control_wire_gone(const PnError& error);

// Announces the blocked state once, then waits, heals and follows the
// negotiation until an endpoint opens (installed into `run`, the session
// running again) or the file fails (reported, the session failed). A heal
// that finds the control wire gone dials the peer's control anchor again;
// when it opens the session is handed over (unreported) to a retry over a
// new control session.
boost::asio::awaitable<Status> wait_while_blocked(FileRun& run);

// After a block went through: clears the deadline, and when the receiver
// was told of a blocked state, tells it the transfer resumed.
boost::asio::awaitable<void> leave_blocked(FileRun& run, std::uint64_t resumed_at);

}  // namespace pn::sessions
