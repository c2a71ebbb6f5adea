#include "shell/clipboard/paste_progress_sink.hpp"

#include "platform/clock/clock.hpp"

namespace pn::desktop::clipboard {

namespace {

pn::Mutex<std::shared_ptr<ProgressSink>>& sink_slot() {
  static pn::Mutex<std::shared_ptr<ProgressSink>> slot("clip progress sink");
  return slot;
}

}  // namespace

void set_paste_progress_sink(std::shared_ptr<ProgressSink> sink) { *sink_slot().lock() = std::move(sink); }

void emit_paste_progress(const PasteProgress& record) {
  std::shared_ptr<ProgressSink> sink = *sink_slot().lock();
  if (sink && *sink) (*sink)(record);
}

ProgressClock::ProgressClock(const pn::Clock& clock)
    : clock_(clock), last_ms_("clip progress clock", clock.monotonic_ms() - kProgressEveryMs) {}

bool ProgressClock::due() {
  const std::int64_t now = clock_.monotonic_ms();
  auto last = last_ms_.lock();
  if (now - *last < kProgressEveryMs) return false;
  *last = now;
  return true;
}

}  // namespace pn::desktop::clipboard
