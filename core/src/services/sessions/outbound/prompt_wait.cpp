/*
 * Keeps one lock-free, process-wide sum of prompt waiting time; zero and negative waits are
 * ignored.
 */
#include "services/sessions/outbound/prompt_wait.hpp"

#include <limits>

namespace pn::outbound {

namespace {
std::atomic<std::uint64_t> g_total{0};
}

std::uint64_t prompt_wait_total_ns() { return g_total.load(); }

void add_prompt_wait(std::chrono::nanoseconds waited) {
  if (waited.count() <= 0) return;
  const auto add = static_cast<std::uint64_t>(waited.count());
  std::uint64_t cur = g_total.load();
  std::uint64_t next = 0;
  do {
    // Stops at the maximum instead of wrapping: with 5 left below it, adding 9 gives the maximum.
    // A failed exchange reloads cur, so the sum is worked out again.
    next = cur > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max() : cur + add;
  } while (!g_total.compare_exchange_weak(cur, next));
}

}  // namespace pn::outbound
