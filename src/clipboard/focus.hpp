#pragma once
// The focus rule: clipboard traffic in files (copied files and images
// published, remote files fetched) happens while a window of the program has
// focus, for 5000 ms after it lost it, or always once the user accepted
// background file sync. Process-wide values without a lock; the shell's
// window-event hook and the consent commands write them.

#include <cstdint>

namespace pn::desktop::clipboard {

inline constexpr std::int64_t kFocusWindowMs = 5000;

// Every gain or loss of focus of a window of the program.
void on_focus_changed(bool focused, std::int64_t now_ms);
void set_files_auto_sync(bool enabled);
bool files_auto_sync();

bool focus_allows_clipboard(std::int64_t now_ms);

// Tests: back to the state at process start.
void reset_focus_for_tests();

}  // namespace pn::desktop::clipboard
