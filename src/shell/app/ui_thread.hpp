#pragma once
// Hands work to the GTK main loop from any thread.

#include <functional>

namespace pn::desktop::app {

// Runs `fn` on the UI thread, later (never inline).
void post_to_ui(std::function<void()> fn);

// Runs `fn` on the UI thread and waits for it; inline when already there.
void run_on_ui(const std::function<void()>& fn);

// Whether the caller is the UI thread (the thread that started the loop).
bool on_ui_thread();
void mark_ui_thread();

}  // namespace pn::desktop::app
