#include "obs/trace/trace_journal.hpp"



#include <fmt/format.h>

#include "obs/journal/file_append.hpp"
#include "obs/journal/json_text.hpp"
#include "obs/journal/ring/text.hpp"
#include "obs/metrics/metric_names.hpp"

namespace pn::obs::journal {

std::string trace_line(const JournalRecord& r) {
  const nlohmann::ordered_json j{{"ts", r.ts},
                                 {"lvl", r.level},
                                 {"t", r.target},
                                 {"m", cut_chars(r.message + r.fields, kTraceMessageMaxChars, true)}};
  return compact(j) + '\n';
}

std::filesystem::path trace_generation_path(const std::filesystem::path& dir, int generation) {
  if (generation == 0) return dir / kTraceJournalFile;
  return dir / fmt::format("{}.{}", kTraceJournalFile, generation);
}

bool TraceQueue::offer(JournalRecord record, std::int64_t arrival_ms) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(Queued{std::move(record), arrival_ms});
  }
  ready_.notify_one();
  return true;
}

TraceQueue::Popped TraceQueue::pop_until(std::int64_t deadline_ms, Clock& clock) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!items_.empty()) {
      Queued q = std::move(items_.front());
      items_.pop_front();
      return q;
    }
    if (closed_) return Closed{};
    const std::int64_t now = clock.monotonic_ms();
    if (now >= deadline_ms) return TimedOut{};
    ready_.wait_for(lock, std::chrono::milliseconds(deadline_ms - now));
  }
}

std::optional<TraceQueue::Queued> TraceQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  Queued q = std::move(items_.front());
  items_.pop_front();
  return q;
}

std::optional<std::int64_t> TraceQueue::next_arrival() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  return items_.front().arrival_ms;
}

void TraceQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::size_t TraceQueue::size() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::vector<std::string> TraceBatcher::take(std::int64_t now_ms) {
  batch_start_ms_ = now_ms;
  return std::exchange(batch_, {});
}

std::optional<std::vector<std::string>> TraceBatcher::on_record(const JournalRecord& r, std::int64_t now_ms) {
  batch_.push_back(trace_line(r));
  const bool urgent = r.level == "warn" || r.level == "error" || r.level == "crash";
  if (urgent || batch_.size() >= kTraceBatchMax) return take(now_ms);
  return std::nullopt;
}

std::optional<std::vector<std::string>> TraceBatcher::on_wait_expired(std::int64_t now_ms) {
  if (!batch_.empty() && now_ms - batch_start_ms_ >= kTraceWaitMs) return take(now_ms);
  return std::nullopt;
}

std::string TraceFileWriter::rotation_marker() {
  const std::uint64_t dropped = metrics_.counter(metric::kJournalTraceDropped)->value();
  const std::uint64_t since = dropped > dropped_at_rotation_ ? dropped - dropped_at_rotation_ : 0;
  dropped_at_rotation_ = dropped;
  const std::uint64_t lines = window_lines_;
  window_lines_ = 1;
  const std::int64_t now = clock_.unix_now_ms();
  JournalRecord marker{"warn", "pn::obs::journal",
                       fmt::format("trace window rotated: {} rows written by this process into the generation just "
                                   "dropped, {} more dropped at the queue while it filled",
                                   lines, since),
                       "", now < 0 ? 0 : static_cast<std::uint64_t>(now)};
  return trace_line(marker);
}

void TraceFileWriter::write_batch(const std::optional<std::filesystem::path>& dir,
                                  const std::vector<std::string>& lines) {
  if (!dir) return;
  const std::filesystem::path path = trace_generation_path(*dir, 0);
  std::string out;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size >= kTraceRotateBytes) {
    for (int g = kTraceGenerations - 1; g >= 0; --g) {
      std::error_code ignored;
      std::filesystem::rename(trace_generation_path(*dir, g), trace_generation_path(*dir, g + 1), ignored);
    }
    out = rotation_marker();
  }
  for (const auto& l : lines) out += l;
  window_lines_ += lines.size();
  if (!append_whole(path, out)) metrics_.counter(metric::kJournalWriteErrors)->increment();
}

}  // namespace pn::obs::journal
