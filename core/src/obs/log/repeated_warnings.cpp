#include "obs/log/repeated_warnings.hpp"

#include "obs/log/log.hpp"

namespace pn::log {

RepeatedWarnings::RepeatedWarnings(std::shared_ptr<Clock> clock, std::string_view target)
    : clock_(std::move(clock)), target_(target) {}

bool RepeatedWarnings::fresh(const Run& run, std::string_view kind, std::string_view source, std::int64_t now) const {
  return run.kind == kind && run.source == source && now - run.last_seen_ms < kInterval.count();
}

void RepeatedWarnings::log_count(Run& run, std::int64_t now) {
  if (run.count == 0) return;
  const std::int64_t seconds = std::max<std::int64_t>((now - run.last_line_ms) / 1000, 0);
  warn(target_,
       {{"kind", run.kind}, {"from", run.shown}, {"repeats", std::to_string(run.count)},
        {"seconds", std::to_string(seconds)}},
       "a repeated warning was folded into this line: it came {} more times", run.count);
  run.count = 0;
  run.last_line_ms = now;
}

bool RepeatedWarnings::admit(std::string_view kind, std::string_view source, std::string_view shown) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_->monotonic_ms();
  auto fold = [&] {
    ++run_->count;
    run_->last_seen_ms = now;
    if (now - run_->last_line_ms >= kInterval.count()) log_count(*run_, now);
    return false;
  };
  if (run_ && fresh(*run_, kind, source, now)) return fold();
  auto b = budgets_.find(kind);
  if (b == budgets_.end()) b = budgets_.emplace(std::string(kind), Budget{now, 0}).first;
  if (now - b->second.window_start_ms >= kInterval.count()) b->second = Budget{now, 0};
  const bool spent = b->second.lines >= kFullLinesPerInterval;
  if (spent) {
    source = kSeveralSources;
    shown = kSeveralSources;
    if (run_ && fresh(*run_, kind, source, now)) return fold();
  }
  if (run_) log_count(*run_, now);
  run_ = Run{std::string(kind), std::string(source), std::string(shown), 0, now, now};
  if (spent) {
    // The first of the folded sources is counted too; its line is the count's.
    run_->count = 1;
    return false;
  }
  ++b->second.lines;
  return true;
}

void RepeatedWarnings::tick() {
  std::lock_guard lock(mutex_);
  const std::int64_t now = clock_->monotonic_ms();
  if (run_ && now - run_->last_line_ms >= kInterval.count()) log_count(*run_, now);
}

void RepeatedWarnings::flush() {
  std::lock_guard lock(mutex_);
  if (run_) log_count(*run_, clock_->monotonic_ms());
}

}  // namespace pn::log
