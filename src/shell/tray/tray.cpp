/*
 * Builds the tray's menus, maps menu clicks to actions, and paints paste progress in the
 * background. Callers push updates with their host into a queue; a single worker thread takes them
 * in order and applies each through apply_progress_update, which sets the icon and the menu. The
 * queue and its stop flag are shared under one mutex.
 */
#include "shell/tray/tray.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/thread/os_thread.hpp"
#include "shell/tray/ring.hpp"

namespace pn::desktop::tray {
namespace {

struct Job {
  std::shared_ptr<TrayHost> host;
  TrayProgressUpdate update;
};

class ThreadPaintQueue final : public PaintQueue {
 public:
  explicit ThreadPaintQueue(std::string thread_name) {
    // Started in the body, when the mutex, the condition and the queue the thread uses are already
    // constructed.
    auto t = pn::spawn_os_thread(std::move(thread_name), [this] { run(); });
    if (!t) {
      pn::log::warn(log_targets::desktop_tray, "tray progress unavailable: {}", t.error().message());
      return;
    }
    thread_ = std::move(*t);
    running_ = true;
  }

  ~ThreadPaintQueue() override {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, so the worker cannot check the flag, miss the change and then sleep
      // through the notification.
      stopping_ = true;
    }
    wake_.notify_all();
    // Jobs still queued are painted before the thread ends, so this can take as long as the host
    // calls they make.
    if (thread_.joinable()) thread_.join();
  }

  void push(std::shared_ptr<TrayHost> host, TrayProgressUpdate update) override {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;  // no painter: the update is discarded
      jobs_.push_back({std::move(host), std::move(update)});
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping with nothing left to paint
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so a slow host does not hold up push. A job without a host is
      // skipped.
      if (job.host) apply_progress_update(*job.host, job.update);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool running_ = false;
  pn::OsThread thread_;
};

}  // namespace

Menu base_menu() {
  return {
      {"quicksend", "Quick send", true, false},
      {"show", "Show window", true, false},
      {"quit", "Quit", true, false},
  };
}

Menu progress_menu(std::span<const TrayProgressItem> items) {
  Menu menu;
  // Ids follow the position in the list, so "paste-0" may stand for another paste after the next
  // update.
  for (std::size_t i = 0; i < items.size(); ++i) {
    menu.push_back({fmt::format("paste-{}", i), fmt::format("{} \u2014 {}%", items[i].label, items[i].percent), false,
                    false});
  }
  // Added for an empty list too, in which case the menu begins with the separator.
  menu.push_back({"", "", true, true});
  for (MenuItem& item : base_menu()) menu.push_back(std::move(item));
  return menu;
}

void apply_progress_update(TrayHost& host, const TrayProgressUpdate& update) {
  if (!host.has_tray()) return;
  if (std::holds_alternative<TrayProgressClear>(update)) {
    // Without a default icon the last ring stays on display; only the menu is reset.
    if (host.has_default_icon()) host.set_default_icon();
    host.set_menu(base_menu());
    return;
  }
  const auto& list = std::get<TrayProgressList>(update);
  const RingImage ring = paint_progress_ring(list.overall);
  // The host gets a view of a local image, so it must copy the bytes if it uses them after this
  // call returns.
  host.set_icon_rgba(ring, kRingSize, kRingSize);
  host.set_menu(progress_menu(list.items));
}

// Ids other than these three, such as the "paste-0" of a progress item, do nothing.
void tray_menu_handler(TrayActions& actions, std::string_view id) {
  if (id == "show") {
    actions.show_window("main");
  } else if (id == "quicksend") {
    actions.show_window("quicksend");
  } else if (id == "quit") {
    actions.request_quit();
  }
}

// Concurrent first calls still create just one queue. As it is never deleted, jobs pending at
// process exit are not waited for.
PaintQueue& paint_queue() {
  // Lives until the process ends; its thread never stops on its own.
  static PaintQueue* queue = new ThreadPaintQueue("tray-paint");
  return *queue;
}

std::unique_ptr<PaintQueue> make_paint_queue(std::string thread_name) {
  return std::make_unique<ThreadPaintQueue>(std::move(thread_name));
}

}  // namespace pn::desktop::tray
