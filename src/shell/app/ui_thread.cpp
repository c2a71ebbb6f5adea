/*
 * Queues closures on GLib's default main loop and remembers which thread counts as the UI thread,
 * so that `run_on_ui` can tell when waiting would block the loop itself.
 */
#include "shell/app/ui_thread.hpp"

#include <future>
#include <thread>

#include <glib.h>

namespace pn::desktop::app {
namespace {

std::thread::id& ui_id() {
  static std::thread::id id;
  return id;
}

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_ui_thread() { ui_id() = std::this_thread::get_id(); }

bool on_ui_thread() { return std::this_thread::get_id() == ui_id(); }

void post_to_ui(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), drop);
}

void run_on_ui(const std::function<void()>& fn) {
  if (on_ui_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  // The references stay valid because this frame waits below until the closure has set `done`.
  post_to_ui([&] {
    fn();
    done.set_value();
  });
  fut.wait();
}

}  // namespace pn::desktop::app
