#pragma once
// A manual clock's sleepers told apart by their deadlines, for a test that
// must know one given timer is armed among the others before it moves time.

#include <chrono>
#include <cstddef>
#include <optional>

#include "platform/clock/clock.hpp"

namespace pn::test {

// Coroutine sleepers due exactly `d` from now: timers armed at this instant
// of the clock for `d`. The clock counts "due within" one call at a time,
// and a sleeper that comes or goes between two calls skews their
// difference, so the count is read until two readings agree.
inline std::size_t sleepers_due_at(const ManualClock& clock, std::chrono::milliseconds d) {
  auto reading = [&]() -> std::optional<std::size_t> {
    const std::size_t within = clock.sleepers_due_within(d);
    const std::size_t before = clock.sleepers_due_within(d - std::chrono::milliseconds(1));
    if (within < before) return std::nullopt;
    return within - before;
  };
  std::optional<std::size_t> last = reading();
  for (int i = 0; i < 1000; ++i) {
    const auto now = reading();
    if (now && now == last) return *now;
    last = now;
  }
  return last.value_or(0);
}

}  // namespace pn::test
