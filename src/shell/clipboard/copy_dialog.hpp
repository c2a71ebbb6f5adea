#pragma once
// The copy progress dialog of a streamed paste: shown once a copy has
// lasted 500 ms, titled "pellun" with the line "Copying <path>", following
// delivered over total, and closed when the copy completes, the user
// cancels or the last stream lets go of it. Its own thread polls shared
// values every 100 ms; the paste stream only sets them. The window itself
// comes from a facility the program injects (none without a display).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace pn {
class Clock;
}

namespace pn::desktop::clipboard {

inline constexpr std::int64_t kDialogDelayMs = 500;
inline constexpr std::int64_t kDialogPollMs = 100;

// One shown dialog; destroying it closes it.
class ShownDialog {
 public:
  virtual ~ShownDialog() = default;
  virtual void set_progress(std::uint64_t delivered, std::uint64_t total) = 0;
  virtual bool user_cancelled() = 0;
};

class DialogFacility {
 public:
  virtual ~DialogFacility() = default;
  // Nothing when no dialog can be shown.
  virtual std::unique_ptr<ShownDialog> show(std::string_view title, std::string_view line) = 0;
};

// The process's facility; nullptr (the default) shows no dialogs.
void set_dialog_facility(std::shared_ptr<DialogFacility> facility);
std::shared_ptr<DialogFacility> dialog_facility();

struct CopyProgress {
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<bool> show_requested{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> alive{true};
};

// Shared by a paste stream and its clones.
class CopyDialog {
 public:
  CopyDialog(std::string_view path, std::uint64_t size, std::shared_ptr<pn::Clock> clock,
             std::shared_ptr<DialogFacility> facility);
  ~CopyDialog();
  CopyDialog(const CopyDialog&) = delete;
  CopyDialog& operator=(const CopyDialog&) = delete;

  // Every read that asks for bytes: starts the dialog thread the first time.
  void request_show();
  void set_delivered(std::uint64_t bytes) { progress_->delivered.store(bytes, std::memory_order_relaxed); }
  bool cancelled() const { return progress_->cancelled.load(std::memory_order_relaxed); }
  const std::string& line() const { return line_; }

 private:
  std::string line_;
  std::shared_ptr<CopyProgress> progress_;
  std::shared_ptr<pn::Clock> clock_;
  std::shared_ptr<DialogFacility> facility_;
  std::once_flag started_;
};

}  // namespace pn::desktop::clipboard
