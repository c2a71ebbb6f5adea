#pragma once
// The transfer rate of one file: samples (ms, committed bytes) of the last
// 3 s; the rate is recomputed only once the kept samples span 250 ms, and
// starts over when time or bytes go backwards.

#include <cstdint>
#include <deque>
#include <utility>

namespace pn::sessions {

inline constexpr std::int64_t kRateWindowMs = 3000;
inline constexpr std::int64_t kRateMinSpanMs = 250;

class RateWindow {
 public:
  // The rate in bytes per second after adding the sample.
  std::uint64_t sample(std::int64_t now_ms, std::uint64_t bytes);
  std::uint64_t rate() const { return rate_; }

 private:
  std::deque<std::pair<std::int64_t, std::uint64_t>> samples_;
  std::uint64_t rate_ = 0;
};

}  // namespace pn::sessions
