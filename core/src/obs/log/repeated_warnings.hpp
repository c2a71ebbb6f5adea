#pragma once
// Folds a flood of one warning into a few lines. The first warning of a kind
// from a source is logged in full; repeats of it that follow are counted,
// and the count is logged as a line of its own when another kind or source
// comes, when its interval has passed since the run's last line, or when
// the owner flushes. Past a budget of full lines per kind within one
// interval, further sources of that kind fold together, so fresh source
// ids cannot bring the flood back.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/clock.hpp"

namespace pn::log {

class RepeatedWarnings {
 public:
  static constexpr std::chrono::milliseconds kInterval{5'000};
  static constexpr std::size_t kFullLinesPerInterval = 8;
  static constexpr std::string_view kSeveralSources = "several sources";

  RepeatedWarnings(std::shared_ptr<Clock> clock, std::string_view target);

  // Whether this occurrence is to be logged in full by the caller; false
  // when it was counted. `kind` is the warning's message, `source` what
  // the repeats are told apart by, `shown` how the count's line names it.
  bool admit(std::string_view kind, std::string_view source, std::string_view shown);
  // Logs a pending count whose interval has passed.
  void tick();
  // Logs a pending count now.
  void flush();

 private:
  struct Run {
    std::string kind;
    std::string source;
    std::string shown;
    std::uint64_t count = 0;        // repeats not yet logged
    std::int64_t last_line_ms = 0;  // the run's last line
    std::int64_t last_seen_ms = 0;
  };
  struct Budget {
    std::int64_t window_start_ms = 0;
    std::size_t lines = 0;
  };
  void log_count(Run& run, std::int64_t now);
  bool fresh(const Run& run, std::string_view kind, std::string_view source, std::int64_t now) const;

  const std::shared_ptr<Clock> clock_;
  const std::string target_;
  std::mutex mutex_;
  std::optional<Run> run_;
  std::map<std::string, Budget, std::less<>> budgets_;
};

}  // namespace pn::log
