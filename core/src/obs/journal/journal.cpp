/*
 * Routes log events to the recent-events ring, the trace queue and the error journal file.
 * record_event submits each event to the ring, and to the queue when tracing is on, then passes
 * warnings and errors through a suppression slot to append_error_entry. The queue is drained into
 * trace files by a writer thread started on demand, or by pump_trace_writer in manual mode. The
 * free functions at the end forward to one process-wide instance.
 */
#include "obs/journal/journal.hpp"

#include "obs/journal/file_append.hpp"
#include "obs/metrics/metric_names.hpp"

namespace pn::obs::journal {
namespace {

// Set while this thread runs the state provider: an entry that the provider
// itself causes is written without a state.
thread_local bool t_building_state = false;

// Without the clamp a time before the epoch would wrap to a huge unsigned value.
std::uint64_t unix_u64(std::int64_t ms) { return ms < 0 ? 0 : static_cast<std::uint64_t>(ms); }

}  // namespace

Journals::Journals(JournalsOptions options)
    : clock_(options.clock ? std::move(options.clock) : system_clock()),
      metrics_(options.metrics ? *options.metrics : metrics::global()),
      manual_trace_(options.manual_trace_writer) {}

Journals::~Journals() {
  // Closing comes first: it makes pop_until report Closed, which is the writer loop's way out, and
  // join would otherwise wait on it. The thread uses the members, so it must end before they are
  // destroyed.
  queue_.close();
  writer_thread_.join();
}

void Journals::set_journal_dir(std::filesystem::path dir) {
  std::unique_lock lock(dir_mutex_);
  dir_ = std::move(dir);
}

std::optional<std::filesystem::path> Journals::journal_dir() {
  std::shared_lock lock(dir_mutex_);
  // Returns a copy, so callers do file work without holding the lock.
  return dir_;
}

std::optional<std::filesystem::path> Journals::error_journal_path() {
  auto dir = journal_dir();
  if (!dir) return std::nullopt;
  return *dir / kErrorJournalFile;
}

JournalRecord Journals::make_record(std::string_view level, std::string_view target, std::string_view message,
                                    std::string_view fields) {
  return journal::make_record(level, target, message, fields, clock_->unix_now_ms());
}

void Journals::submit(JournalRecord record) {
  if (trace_on_.load() && level_passes(record.level)) {
    start_trace_writer();
    // Without a running writer the record is not queued at all, just counted as dropped. The offer
    // comes before the ring push because the push moves the record away.
    if (!writer_running_.load() || !queue_.offer(record, clock_->monotonic_ms()))
      metrics_.counter(metric::kJournalTraceDropped)->increment();
  }
  ring_.push(std::move(record));
}

void Journals::record_event(std::string_view level, std::string_view target, std::string_view message,
                            std::string_view fields) {
  // Submitting first puts the event in the ring, so its own error entry can show it among the
  // context lines.
  submit(make_record(level, target, message, fields));
  if ((level == "warn" || level == "error") && level_passes(level))
    append_suppressed(SuppressionSlotId::LogEvents, target, message, level);
}

void Journals::set_state_provider(StateProvider provider) {
  StateProvider old;
  {
    // build_state holds this lock shared while the provider runs, so the exchange waits for
    // running calls, and the old provider is not in use once this returns. A provider must not
    // call set_state_provider itself: it would wait for its own shared lock.
    std::unique_lock lock(provider_mutex_);
    old = std::exchange(provider_, std::move(provider));
  }
  // `old` is dropped here, outside the lock.
}

std::optional<nlohmann::json> Journals::build_state() {
  // A provider that logs a warning can come back here through append_error_entry on the same
  // thread. The flag ends that recursion and avoids taking the shared lock twice.
  if (t_building_state) return std::nullopt;
  t_building_state = true;
  std::optional<nlohmann::json> state;
  {
    std::shared_lock lock(provider_mutex_);
    if (provider_) state = trim_state(provider_());
  }
  t_building_state = false;
  return state;
}

void Journals::append_error_entry(std::string_view action, std::string_view reason, std::string_view level,
                                  std::uint32_t suppressed, std::int64_t unix_ms) {
  const auto path = error_journal_path();
  if (!path) return;
  Entry e;
  e.ts = unix_u64(unix_ms);
  e.lvl = std::string(level);
  // Taken before build_state, so events logged by the provider do not appear in this entry's
  // context. An entry the provider causes reaches the file before this one.
  e.ctx = ring_.context_lines();
  e.action = scrub_text(action);
  e.reason = scrub_text(reason);
  e.sup = suppressed;
  e.state = build_state();
  std::error_code ec;
  const auto size = std::filesystem::file_size(*path, ec);
  // Checked before the append, so the file can pass the limit by one entry: at 10485759 bytes it
  // still grows, and the next call rotates it. A missing file sets `ec` and skips this.
  if (!ec && size >= kJournalRotateBytes) {
    std::error_code ignored;
    // Replaces the previous older generation, so two are kept. If the rename fails, entries go on
    // into the same file.
    std::filesystem::rename(*path, rotated_error_journal_path(*path), ignored);
  }
  if (append_whole(*path, entry_line(e))) {
    metrics_.counter(metric::kJournalFlushes)->increment();
  } else {
    metrics_.counter(metric::kJournalWriteErrors)->increment();
  }
}

void Journals::append_suppressed(SuppressionSlotId slot, std::string_view target, std::string_view message,
                                 std::string_view level) {
  // Before a core opens there is nowhere to write: such a warning must not
  // take the slot, or the first error of the opening (a key store that does
  // not open) would be held back behind an entry that was never written.
  if (!error_journal_path()) return;
  // The level is not part of the key: the same target and text count as a repeat at either level.
  std::string key;
  key.reserve(target.size() + 1 + message.size());
  key.append(target).append("|").append(message);
  const std::int64_t now_mono = clock_->monotonic_ms();
  const std::int64_t now_unix = clock_->unix_now_ms();
  // The slot stays locked for this statement alone. append_error_entry may run a provider that
  // logs and comes back to the same slot, which would deadlock if the lock were still held.
  const auto sup = slots_[static_cast<std::size_t>(slot)].lock()->admit(key, now_mono);
  if (!sup) {
    metrics_.counter(metric::kJournalSuppressed)->increment();
    return;
  }
  append_error_entry(target, message, level, *sup, now_unix);
}

bool Journals::note_previous_run_crash() {
  const auto path = error_journal_path();
  if (!path) return false;
  // Just the last entry counts, so this has to run before the new run writes entries of its own.
  // The older generation is read when the current file yields none, as after a rotation.
  auto entries = read_error_entries(*path);
  if (entries.empty()) entries = read_error_entries(rotated_error_journal_path(*path));
  if (entries.empty() || entries.back().action != "panic") return false;
  // This becomes the last entry once written, so a second call finds no panic there and returns
  // false.
  append_error_entry("previous-run-crashed", "previous run ended in a panic: " + entries.back().reason, "warn", 0,
                     clock_->unix_now_ms());
  return true;
}

void Journals::start_trace_writer() {
  if (writer_started_.load()) return;
  std::lock_guard lock(writer_start_mutex_);
  // Checked again under the lock, since another thread may have finished starting between the
  // first check and here.
  if (writer_started_.load()) return;
  if (manual_trace_) {
    std::lock_guard loop_lock(manual_loop_mutex_);
    manual_loop_.emplace(clock_->monotonic_ms(), metrics_, *clock_);
    writer_running_.store(true);
  } else {
    auto thread = spawn_os_thread("pn-journal-trace", [this] { run_writer_thread(); });
    if (thread) {
      writer_thread_ = std::move(*thread);
      writer_running_.store(true);
    }
    // A writer that could not start leaves the queue without a reader:
    // offers are dropped and counted.
  }
  // Set last, and also after a failed spawn: a thread that sees it true also sees the final
  // writer_running_, and the spawn is not tried again.
  writer_started_.store(true);
}

void Journals::run_writer_thread() {
  TraceBatcher batcher(clock_->monotonic_ms());
  TraceFileWriter writer(metrics_, *clock_);
  for (;;) {
    // The wait starts afresh after each record or timeout. A timeout gives the batcher its chance
    // to hand over a partly filled batch.
    const std::int64_t deadline = clock_->monotonic_ms() + kTraceWaitMs;
    auto popped = queue_.pop_until(deadline, *clock_);
    if (std::holds_alternative<TraceQueue::Closed>(popped)) return;
    const std::int64_t now = clock_->monotonic_ms();
    std::optional<std::vector<std::string>> batch;
    if (auto* q = std::get_if<TraceQueue::Queued>(&popped)) {
      batch = batcher.on_record(q->record, now);
    } else {
      batch = batcher.on_wait_expired(now);
    }
    // The directory is looked up for each batch, so a change takes effect from the next one.
    if (batch) writer.write_batch(journal_dir(), *batch);
  }
}

void Journals::pump_trace_writer() {
  std::lock_guard lock(manual_loop_mutex_);
  if (!manual_loop_) return;
  TraceLoop& loop = *manual_loop_;
  const std::int64_t now = clock_->monotonic_ms();
  for (;;) {
    const auto arrival = queue_.next_arrival();
    // A record arriving exactly at the deadline belongs to the next wait. The mutex keeps another
    // pump from taking the record between next_arrival and try_pop.
    if (arrival && *arrival < loop.deadline) {
      auto q = queue_.try_pop();
      // A record offered before the current wait began is handled at its start. With a wait of 100
      // and a deadline of 500, arrival 350 becomes 400, and arrival 450 stays.
      const std::int64_t at = std::max(q->arrival_ms, loop.deadline - kTraceWaitMs);
      if (auto batch = loop.batcher.on_record(q->record, at)) loop.writer.write_batch(journal_dir(), *batch);
      loop.deadline = at + kTraceWaitMs;
      continue;
    }
    if (loop.deadline > now) break;
    if (loop.batcher.empty()) {
      // Waits that run out on an empty batch change nothing: skip to the
      // wait in which the next record arrives, or the one running now.
      const std::int64_t target = arrival ? *arrival : now;
      // Lands on the first deadline strictly after the target. With a wait of 100, a deadline of
      // 500 and a target of 730, 230 / 100 + 1 = 3 waits give 800; a target of 700 also gives 800.
      loop.deadline += ((target - loop.deadline) / kTraceWaitMs + 1) * kTraceWaitMs;
      continue;
    }
    // The batcher is given the time the wait ended, not `now`, so a late pump gives the same
    // timing as one run on time.
    if (auto batch = loop.batcher.on_wait_expired(loop.deadline)) loop.writer.write_batch(journal_dir(), *batch);
    loop.deadline += kTraceWaitMs;
  }
}

// ---------------------------------------------------------------------------

namespace {

std::mutex& process_mutex() {
  static std::mutex m;
  return m;
}
// Once set it does not change, so process_journals can read it without taking the mutex.
std::atomic<Journals*> g_process{nullptr};

}  // namespace

bool configure_process_journals(JournalsOptions options) {
  std::lock_guard lock(process_mutex());
  if (g_process.load()) return false;
  // Not deleted, so threads and the panic hook can still reach it during process exit.
  g_process.store(new Journals(std::move(options)));  // lives until the process ends
  return true;
}

Journals& process_journals() {
  if (Journals* j = g_process.load(std::memory_order_acquire)) return *j;
  // If two threads get here together, one builds the journals and the other's call returns false;
  // the load below gives both the same instance.
  configure_process_journals({});
  return *g_process.load(std::memory_order_acquire);
}

// Each wrapper from here on builds the journals with default options if it is the first use, after
// which configure_process_journals returns false.
void set_journal_dir(std::filesystem::path dir) { process_journals().set_journal_dir(std::move(dir)); }
std::optional<std::filesystem::path> error_journal_path() { return process_journals().error_journal_path(); }
void set_state_provider(StateProvider provider) { process_journals().set_state_provider(std::move(provider)); }
void append_error_entry(std::string_view action, std::string_view reason, std::string_view level,
                        std::uint32_t suppressed, std::int64_t unix_ms) {
  process_journals().append_error_entry(action, reason, level, suppressed, unix_ms);
}
void append_suppressed(SuppressionSlotId slot, std::string_view target, std::string_view message,
                       std::string_view level) {
  process_journals().append_suppressed(slot, target, message, level);
}
JournalRecord make_record(std::string_view level, std::string_view target, std::string_view message,
                          std::string_view fields) {
  return process_journals().make_record(level, target, message, fields);
}
bool level_passes(std::string_view level) { return process_journals().level_passes(level); }
void ring_push(JournalRecord record) { process_journals().ring_push(std::move(record)); }
std::size_t ring_len() { return process_journals().ring_len(); }
std::vector<std::string> ring_context_lines() { return process_journals().ring_context_lines(); }
JournalLevel journal_level() { return process_journals().journal_level(); }
void set_journal_level(JournalLevel level) { process_journals().set_journal_level(level); }
void start_trace_writer() { process_journals().start_trace_writer(); }
// Starts no thread by itself; the first submitted record whose level passes does.
void enable_trace() { process_journals().enable_trace(); }
void submit(JournalRecord record) { process_journals().submit(std::move(record)); }
void record_event(std::string_view level, std::string_view target, std::string_view message,
                  std::string_view fields) {
  process_journals().record_event(level, target, message, fields);
}

}  // namespace pn::obs::journal
