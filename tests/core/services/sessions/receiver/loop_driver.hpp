#pragma once
// Drives coroutines of the receive side on one io_context in virtual time:
// poll, then move the ManualClock a step, until the work is done or the
// step budget runs out.

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

#include "platform/clock/clock.hpp"

namespace pn::test {

inline void drive_until(boost::asio::io_context& ctx, ManualClock& clock, const std::function<bool()>& done,
                        std::chrono::milliseconds step = std::chrono::milliseconds(50), int max_steps = 20'000) {
  for (int i = 0; i < max_steps; ++i) {
    ctx.poll();
    ctx.restart();
    if (done()) return;
    clock.advance(step);
  }
  ctx.poll();
  ctx.restart();
}

}  // namespace pn::test
