#pragma once
// A wait for a wake-up with a bound: a timer of its own wakes the same
// wake-up when the bound passes, so the wait is never cut short. (A channel
// wait that was cancelled and is woken afterwards trips Asio.)

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "platform/async_runtime/notify.hpp"
#include "platform/clock/clock.hpp"

namespace pn::sessions {

// True once `wakeup` was woken or `bound` passed, false when the wait itself
// was cancelled. The bound's timer runs out on its own even after an early
// wake; it holds the wake-up weakly.
boost::asio::awaitable<bool> wait_woken_within(std::shared_ptr<Clock> clock,
                                               std::shared_ptr<async_runtime::Wakeup> wakeup,
                                               std::chrono::milliseconds bound);

}  // namespace pn::sessions
