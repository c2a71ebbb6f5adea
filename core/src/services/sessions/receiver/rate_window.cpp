/*
 * Keeps a sliding deque of samples and derives the rate from its oldest and newest entries,
 * holding the previous rate while these lie too close together.
 */
#include "services/sessions/receiver/rate_window.hpp"

#include <limits>

namespace pn::sessions {

std::uint64_t RateWindow::sample(std::int64_t now_ms, std::uint64_t bytes) {
  if (!samples_.empty() && (bytes < samples_.back().second || now_ms < samples_.back().first)) {
    samples_.clear();
    rate_ = 0;
  }
  samples_.emplace_back(now_ms, bytes);
  while (samples_.size() > 1 && now_ms - samples_.front().first > kRateWindowMs) samples_.pop_front();
  const auto& [t0, b0] = samples_.front();
  const auto& [t1, b1] = samples_.back();
  if (t1 - t0 < kRateMinSpanMs) return rate_;
  const std::uint64_t delta = b1 > b0 ? b1 - b0 : 0;
  const auto span = static_cast<std::uint64_t>(t1 - t0);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping; 500000 bytes over 250 ms give 500000 * 1000 / 250 = 2000000
  // bytes per second.
  const std::uint64_t product = delta > kMax / 1000 ? kMax : delta * 1000;
  rate_ = product / span;
  return rate_;
}

}  // namespace pn::sessions
