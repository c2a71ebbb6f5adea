/*
 * Runs a copy's progress dialog on its own thread and ties it to the stream through one shared
 * block of atomics. The stream side sets the total, the delivered count and the request to show;
 * the thread polls them and sets the cancelled flag in return. The thread ends on completion, on
 * cancel, or once the destructor has cleared the alive flag.
 */
#include "shell/clipboard/copy_dialog.hpp"

#include "domain/named_mutex.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/clock/clock.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::desktop::clipboard {

namespace {

pn::Mutex<std::shared_ptr<DialogFacility>>& facility_slot() {
  static pn::Mutex<std::shared_ptr<DialogFacility>> slot("copy dialog facility");
  return slot;
}

void run_copy_dialog(std::string line, std::shared_ptr<CopyProgress> progress, std::shared_ptr<pn::Clock> clock,
                     std::shared_ptr<DialogFacility> facility) {
  const std::int64_t start = clock->monotonic_ms();
  if (!progress->alive.load(std::memory_order_relaxed)) return;
  std::unique_ptr<ShownDialog> dialog;
  // The facility is asked at most once, so a refusal is not repeated on every later poll.
  bool tried = false;
  std::uint64_t delivered = progress->delivered.load(std::memory_order_relaxed);
  const std::uint64_t total = progress->total.load(std::memory_order_relaxed);
  // A total of 0 never enters the loop, so an empty file gets no dialog.
  while (delivered < total) {
    if (!tried && progress->show_requested.load(std::memory_order_relaxed) &&
        clock->monotonic_ms() - start >= kDialogDelayMs) {
      tried = true;
      dialog = facility ? facility->show("pellun", line) : nullptr;
      if (!dialog)
        pn::log::debug(log_targets::desktop_lib_clipboard_dialog, "no copy dialog ({})",
                       facility ? "not shown" : "no facility");
    }
    if (dialog) {
      dialog->set_progress(delivered, total);
      if (dialog->user_cancelled()) {
        progress->cancelled.store(true, std::memory_order_relaxed);
        break;
      }
    }
    clock->sleep_blocking_for(std::chrono::milliseconds(kDialogPollMs));
    delivered = progress->delivered.load(std::memory_order_relaxed);
    if (!progress->alive.load(std::memory_order_relaxed)) break;
  }
  dialog.reset();
}

}  // namespace

void set_dialog_facility(std::shared_ptr<DialogFacility> facility) { *facility_slot().lock() = std::move(facility); }
std::shared_ptr<DialogFacility> dialog_facility() { return *facility_slot().lock(); }

CopyDialog::CopyDialog(std::string_view path, std::uint64_t size, std::shared_ptr<pn::Clock> clock,
                       std::shared_ptr<DialogFacility> facility)
    : line_("Copying " + std::string(path)),
      progress_(std::make_shared<CopyProgress>()),
      clock_(std::move(clock)),
      facility_(std::move(facility)) {
  progress_->total.store(size, std::memory_order_relaxed);
}

CopyDialog::~CopyDialog() { progress_->alive.store(false, std::memory_order_relaxed); }

void CopyDialog::request_show() {
  progress_->show_requested.store(true, std::memory_order_relaxed);
  std::call_once(started_, [this] {
    // The lambda captures copies and not this: the detached thread can outlive the CopyDialog and
    // still needs the progress block to see alive turn false.
    auto thread = pn::spawn_os_thread("pn-copy-dialog", [line = line_, progress = progress_, clock = clock_,
                                                         facility = facility_] {
      run_copy_dialog(line, progress, clock, facility);
    });
    if (!thread) {
      // A failed start still uses up the once flag, so it is not retried; the copy goes on without
      // a dialog.
      pn::log::debug(log_targets::desktop_lib_clipboard_dialog, "no thread for the copy dialog ({})",
                     thread.error().display());
      return;
    }
    thread->detach();
  });
}

}  // namespace pn::desktop::clipboard
