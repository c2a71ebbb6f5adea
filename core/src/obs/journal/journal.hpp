#pragma once
// The journals of the core: the recent-events ring, the error journal and
// the trace journal with its writer, over one journal directory.
//
// The process has one set (process_journals()), reached through the free
// functions below; tests and tools may build their own Journals on a
// ManualClock, or configure the process's before first use.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/named_mutex.hpp"
#include "obs/journal/error_journal.hpp"
#include "obs/journal/ring/record.hpp"
#include "obs/journal/ring/ring.hpp"
#include "obs/journal/ring/scrub.hpp"
#include "obs/metrics/metrics.hpp"
#include "obs/trace/trace_journal.hpp"
#include "platform/clock/clock.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::obs::journal {

// A small summary of the core's state for each error entry; it may log.
using StateProvider = std::function<nlohmann::json()>;

enum class SuppressionSlotId : std::uint8_t { LogEvents = 0, Slot1 = 1, PageCrashReports = 2 };

struct JournalsOptions {
  std::shared_ptr<Clock> clock;             // the system clock when empty
  metrics::Registry* metrics = nullptr;     // the process registry when empty
  // No writer thread: the owner calls pump_trace_writer() to run the loop.
  bool manual_trace_writer = false;
};

class Journals {
 public:
  explicit Journals(JournalsOptions options = {});
  ~Journals();
  Journals(const Journals&) = delete;
  Journals& operator=(const Journals&) = delete;

  Clock& clock() { return *clock_; }
  metrics::Registry& metrics() { return metrics_; }

  void set_journal_dir(std::filesystem::path dir);
  std::optional<std::filesystem::path> journal_dir();
  std::optional<std::filesystem::path> error_journal_path();

  JournalLevel journal_level() const { return level_.get(); }
  void set_journal_level(JournalLevel level) { level_.set(level); }
  bool level_passes(std::string_view level) const { return journal::level_passes(level, level_.get()); }

  JournalRecord make_record(std::string_view level, std::string_view target, std::string_view message,
                            std::string_view fields);
  void ring_push(JournalRecord record) { ring_.push(std::move(record)); }
  std::size_t ring_len() { return ring_.size(); }
  std::vector<std::string> ring_context_lines() { return ring_.context_lines(); }

  // Into the ring, and to the trace writer when tracing is on and the level passes.
  void submit(JournalRecord record);
  // The journal layer's path for one log event.
  void record_event(std::string_view level, std::string_view target, std::string_view message,
                    std::string_view fields);

  void set_state_provider(StateProvider provider);
  // One entry now: no suppression, no level check.
  void append_error_entry(std::string_view action, std::string_view reason, std::string_view level,
                          std::uint32_t suppressed, std::int64_t unix_ms);
  void append_suppressed(SuppressionSlotId slot, std::string_view target, std::string_view message,
                         std::string_view level);
  // When the journal's last entry (or the older generation's) is a panic,
  // writes "previous-run-crashed" and returns true.
  bool note_previous_run_crash();

  void start_trace_writer();
  void enable_trace() { trace_on_.store(true); }
  bool trace_enabled() const { return trace_on_.load(); }
  // Manual mode: runs the writer loop up to the clock's current time,
  // taking each queued record at the time it was offered.
  void pump_trace_writer();
  std::size_t trace_queue_len() { return queue_.size(); }

 private:
  struct TraceLoop {
    TraceLoop(std::int64_t now, metrics::Registry& m, Clock& c) : batcher(now), writer(m, c), deadline(now + kTraceWaitMs) {}
    TraceBatcher batcher;
    TraceFileWriter writer;
    std::int64_t deadline;
  };
  void run_writer_thread();
  std::optional<nlohmann::json> build_state();

  std::shared_ptr<Clock> clock_;
  metrics::Registry& metrics_;
  const bool manual_trace_;

  std::shared_mutex dir_mutex_;
  std::optional<std::filesystem::path> dir_;

  JournalLevelCell level_;
  JournalRing ring_;

  std::array<Mutex<SuppressionSlot>, kSuppressionSlots> slots_{
      Mutex<SuppressionSlot>("journal slot lock"), Mutex<SuppressionSlot>("journal slot lock"),
      Mutex<SuppressionSlot>("journal slot lock")};

  std::shared_mutex provider_mutex_;
  StateProvider provider_;

  std::atomic<bool> trace_on_{false};
  TraceQueue queue_;
  std::mutex writer_start_mutex_;
  std::atomic<bool> writer_started_{false};
  std::atomic<bool> writer_running_{false};
  OsThread writer_thread_;
  std::mutex manual_loop_mutex_;
  std::optional<TraceLoop> manual_loop_;
};

// The process's journals, built with default options on first use.
Journals& process_journals();
// Sets the options of the process's journals; false once they exist.
bool configure_process_journals(JournalsOptions options);

// The process-wide operations, on process_journals().
void set_journal_dir(std::filesystem::path dir);
std::optional<std::filesystem::path> error_journal_path();
void set_state_provider(StateProvider provider);
void append_error_entry(std::string_view action, std::string_view reason, std::string_view level,
                        std::uint32_t suppressed, std::int64_t unix_ms);
void append_suppressed(SuppressionSlotId slot, std::string_view target, std::string_view message,
                       std::string_view level);
JournalRecord make_record(std::string_view level, std::string_view target, std::string_view message,
                          std::string_view fields);
bool level_passes(std::string_view level);
void ring_push(JournalRecord record);
std::size_t ring_len();
std::vector<std::string> ring_context_lines();
JournalLevel journal_level();
void set_journal_level(JournalLevel level);
void start_trace_writer();
void enable_trace();
void submit(JournalRecord record);
void record_event(std::string_view level, std::string_view target, std::string_view message, std::string_view fields);

}  // namespace pn::obs::journal
