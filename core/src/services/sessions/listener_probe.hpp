#pragma once
// The foreground probe: each live receiver's control and data listeners must
// accept a TCP connection at the address they give peers within 750 ms;
// one that does not is told to bind again.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "platform/clock/clock.hpp"
#include "services/sessions/live_receivers.hpp"

namespace pn::lan_discovery {
class LocalAddrSource;
}

namespace pn::sessions {

enum class ProbeResult : std::uint8_t { Answered, AnsweredOnLoopback, Silent };

inline constexpr std::int64_t kListenerProbeLimitMs = 750;

// An unspecified address is probed at the LAN IPv4 address (0.0.0.0) or on
// loopback; any failure is Silent.
boost::asio::awaitable<ProbeResult> probe_address(PeerAddr addr, std::optional<boost::asio::ip::address_v4> lan_ipv4,
                                                  Clock& clock);

// One sweep over the receivers, one listener at a time; each receiver is
// let go once its listeners were probed. Never fails.
boost::asio::awaitable<void> run_foreground_probe(std::vector<std::shared_ptr<LiveReceiver>> receivers,
                                                  std::shared_ptr<lan_discovery::LocalAddrSource> addrs,
                                                  std::shared_ptr<Clock> clock);

}  // namespace pn::sessions
