#pragma once
// Progress of a paste that reads a remote clip's files (a placeholder read
// or a paste stream): one process-wide sink that the clipboard's start-up
// points at "onClipboardPasteProgress", and the per-reader clock that lets
// at most one "progress" record through per 250 ms.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "domain/named_mutex.hpp"

namespace pn {
class Clock;
}

namespace pn::desktop::clipboard {

inline constexpr std::int64_t kProgressEveryMs = 250;

struct PasteProgress {
  std::string item_id;  // the clip id
  std::string name;     // the announced path
  std::string phase;    // "started", "progress", "done", "failed"
  std::uint64_t size = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> error;

  friend bool operator==(const PasteProgress&, const PasteProgress&) = default;
};

using ProgressSink = std::function<void(const PasteProgress&)>;

// Replaces the sink ("clip progress sink"); nullptr removes it.
void set_paste_progress_sink(std::shared_ptr<ProgressSink> sink);
// Hands the record to the sink, called outside the lock; nothing without one.
void emit_paste_progress(const PasteProgress& record);

// "clip progress clock": starts 250 ms in the past so the first record passes.
class ProgressClock {
 public:
  explicit ProgressClock(const pn::Clock& clock);
  // True, and the clock moves to now, when 250 ms or more passed since it.
  bool due();

 private:
  const pn::Clock& clock_;
  pn::Mutex<std::int64_t> last_ms_;
};

}  // namespace pn::desktop::clipboard
