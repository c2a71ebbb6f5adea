#pragma once
// What every LAN discovery loop does with a socket error: a few short
// retries, then backed-off re-creations of the socket; only a socket that
// cannot be created or bound at all ends the loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::discovery {

inline constexpr std::string_view kTarget = "pn::svc::discovery";
inline constexpr std::uint32_t kTransientBudget = 5;
inline constexpr std::chrono::milliseconds kTransientPause{200};
inline constexpr std::chrono::milliseconds kMaxBackoff{30'000};

using StopFlag = std::shared_ptr<std::atomic<bool>>;
// The application's lifecycle edge now (foreground/background counter); a
// change cuts a wait short. Empty: never changes.
using EdgeProbe = std::function<std::uint64_t()>;

struct FaultTracker {
  std::chrono::milliseconds backoff{1'000};
  std::uint32_t streak = 0;
  void reset() {
    backoff = std::chrono::milliseconds(1'000);
    streak = 0;
  }
};

struct FaultContinue {};
struct FaultStop {};
using FaultOutcome = std::variant<FaultContinue, FaultStop, PnError>;

enum class SleepResult : std::uint8_t { Elapsed, Stopped };

// Waits in slices of at most 100 ms, checking the flag before each slice;
// ends early (elapsed) when the lifecycle edge moves.
boost::asio::awaitable<SleepResult> sleep_unless_stopped(Clock& clock, std::chrono::milliseconds d,
                                                         const StopFlag& stop, const EdgeProbe& edge = {});

// Errors of a re-creation that end the loop: the socket cannot be made or
// bound. Others (no usable interface yet) are retried after the back-off.
bool is_fatal_socket_error(const PnError& e);

boost::asio::awaitable<FaultOutcome> handle_transport_fault(Clock& clock, PnError error,
                                                            lan_discovery::DiscoveryTransport& transport,
                                                            const StopFlag& stop, FaultTracker& tracker,
                                                            std::string_view operation, const EdgeProbe& edge = {});

}  // namespace pn::discovery
