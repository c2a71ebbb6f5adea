#pragma once
// The process-wide total of time consent prompts spent waiting for the
// user's answer. The prompts add to it; the send ladders read it so that the
// user's thinking time does not use up their budget.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace pn::outbound {

// Nanoseconds, saturating.
std::uint64_t prompt_wait_total_ns();
void add_prompt_wait(std::chrono::nanoseconds waited);

}  // namespace pn::outbound
