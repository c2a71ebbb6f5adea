#pragma once
// The foreground probe: each live receiver's control and data listeners must
// accept a TCP connection at the address they give peers within 750 ms;
// one that does not is told to bind again.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "platform/clock/clock.hpp"
#include "services/sessions/live_receivers.hpp"

namespace pn::sessions {

enum class ProbeResult : std::uint8_t { Answered, AnsweredOnLoopback, Silent };

inline constexpr std::int64_t kListenerProbeLimitMs = 750;

// An unspecified address is probed at the LAN IPv4 address (0.0.0.0) or on
// loopback; any failure is Silent.
boost::asio::awaitable<ProbeResult> probe_address(PeerAddr addr, std::optional<boost::asio::ip::address_v4> lan_ipv4,
                                                  Clock& clock);

// One sweep over the live receivers, one listener at a time.
boost::asio::awaitable<void> run_foreground_probe(ReceiverList& receivers,
                                                  std::optional<boost::asio::ip::address_v4> lan_ipv4, Clock& clock);

}  // namespace pn::sessions
