/*
 * Decides whether clipboard traffic in files may go on, from two values that on_focus_changed
 * writes and one consent flag. The flag and present focus each allow it outright; failing both,
 * the time since the last focus change decides.
 */
#include "clipboard/focus.hpp"

#include <atomic>

namespace pn::desktop::clipboard {

namespace {
std::atomic<bool> window_focused{false};
std::atomic<std::int64_t> last_focus_change_ms{0};  // 0: no change yet
std::atomic<bool> files_auto_sync_flag{false};
}  // namespace

void on_focus_changed(bool focused, std::int64_t now_ms) {
  window_focused.store(focused);
  last_focus_change_ms.store(now_ms);
}

void set_files_auto_sync(bool enabled) { files_auto_sync_flag.store(enabled); }
bool files_auto_sync() { return files_auto_sync_flag.load(); }

bool focus_allows_clipboard(std::int64_t now_ms) {
  if (files_auto_sync_flag.load() || window_focused.load()) return true;
  const std::int64_t last = last_focus_change_ms.load();
  // With no focus change yet there is no grace period to measure.
  if (last == 0) return false;
  // A wall clock that stepped back counts as no time passed.
  const std::int64_t elapsed = now_ms > last ? now_ms - last : 0;
  // The limit counts as inside: focus lost at 10000 still allows 15000 and refuses 15001.
  return elapsed <= kFocusWindowMs;
}

void reset_focus_for_tests() {
  window_focused.store(false);
  last_focus_change_ms.store(0);
  files_auto_sync_flag.store(false);
}

}  // namespace pn::desktop::clipboard
