#pragma once
// The trace journal's pieces: the bounded queue between logging threads and
// the writer, the batching decisions of the writer loop (pure, driven by a
// clock reading so tests run them in virtual time) and the file writer with
// its rotation. Journals (obs/journal/journal.hpp) runs them.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "obs/journal/ring/record.hpp"
#include "obs/metrics/metrics.hpp"
#include "platform/clock/clock.hpp"

namespace pn::obs::journal {

inline constexpr std::string_view kTraceJournalFile = "trace-journal.jsonl";
inline constexpr std::size_t kTraceQueueCapacity = 2048;
inline constexpr std::size_t kTraceBatchMax = 64;
inline constexpr std::int64_t kTraceWaitMs = 1000;
inline constexpr std::size_t kTraceMessageMaxChars = 600;
inline constexpr int kTraceGenerations = 4;
inline constexpr std::uintmax_t kTraceRotateBytes = 10 * 1024 * 1024;

// {"ts","lvl","t","m"} with its line feed; "m" is message + fields, cut at
// 600 characters.
std::string trace_line(const JournalRecord& r);

// "trace-journal.jsonl" or "trace-journal.jsonl.{n}" in the directory.
std::filesystem::path trace_generation_path(const std::filesystem::path& dir, int generation);

// Many producers, one consumer; offering never waits for room.
class TraceQueue {
 public:
  struct Queued {
    JournalRecord record;
    std::int64_t arrival_ms;  // monotonic, when offered
  };
  struct TimedOut {};
  struct Closed {};
  using Popped = std::variant<Queued, TimedOut, Closed>;

  explicit TraceQueue(std::size_t capacity = kTraceQueueCapacity) : capacity_(capacity) {}

  // False when the queue is full or closed: the record is dropped.
  bool offer(JournalRecord record, std::int64_t arrival_ms);
  // Waits until a record comes or the clock reaches the deadline.
  Popped pop_until(std::int64_t deadline_ms, Clock& clock);
  std::optional<Queued> try_pop();
  // When the next record was offered; the consumer's look ahead.
  std::optional<std::int64_t> next_arrival();
  void close();
  std::size_t size();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Queued> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

// The writer loop's decisions. A batch is written when a "warn", "error" or
// "crash" record arrives, when it holds 64 lines, or when a wait of one
// second runs out at least a second after the batch began.
class TraceBatcher {
 public:
  explicit TraceBatcher(std::int64_t now_ms) : batch_start_ms_(now_ms) {}

  std::optional<std::vector<std::string>> on_record(const JournalRecord& r, std::int64_t now_ms);
  std::optional<std::vector<std::string>> on_wait_expired(std::int64_t now_ms);
  bool empty() const { return batch_.empty(); }

 private:
  std::vector<std::string> take(std::int64_t now_ms);
  std::vector<std::string> batch_;
  std::int64_t batch_start_ms_;
};

// Appends batches to the current generation, rotating it at 10 MiB into
// generations 1 to 4 with a marker line at the head of the new file.
class TraceFileWriter {
 public:
  TraceFileWriter(metrics::Registry& metrics, Clock& clock) : metrics_(metrics), clock_(clock) {}

  // Without a directory the batch is discarded.
  void write_batch(const std::optional<std::filesystem::path>& dir, const std::vector<std::string>& lines);

 private:
  std::string rotation_marker();
  metrics::Registry& metrics_;
  Clock& clock_;
  std::uint64_t window_lines_ = 0;
  std::uint64_t dropped_at_rotation_ = 0;
};

}  // namespace pn::obs::journal
