#pragma once
// What closing a window does, the focus record, and the quit guard: while any
// window's page reports running transfers, quitting asks first. The shell's
// window layer calls in on the UI thread; the decisions here hold no GUI.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/named_mutex.hpp"
#include "platform/clock/clock.hpp"

namespace pn::desktop {

// Process-wide flags of the shell, read and written without a lock.
std::atomic<bool>& tray_installed();  // TRAY_INSTALLED
std::atomic<bool>& quit_on_close();   // QUIT_ON_CLOSE
std::atomic<bool>& window_focused();  // WINDOW_FOCUSED
std::atomic<std::uint64_t>& window_focus_changed_ms();  // WINDOW_FOCUS_CHANGED_MS

}  // namespace pn::desktop

namespace pn::desktop::quit_guard {

inline constexpr std::string_view kDialogTitle = "A transfer is still running";
inline constexpr std::string_view kDialogText = "Quitting now stops it. A transfer does not resume after the app closes.";
inline constexpr std::string_view kQuitAnyway = "Quit anyway";
inline constexpr std::string_view kKeepTransferring = "Keep transferring";

struct RunningRow {
  std::string label;
  std::uint64_t running = 0;
  friend bool operator==(const RunningRow&, const RunningRow&) = default;
};

// The running-transfer table: one row per window label that ever reported,
// with its latest count, behind "running transfers lock".
class RunningTransfers {
 public:
  RunningTransfers();
  // The raw payload of one "ui://running-transfers" event.
  void listener(std::string_view payload);
  std::vector<RunningRow> rows();
  bool any_running();

 private:
  pn::Mutex<std::vector<RunningRow>> rows_;
};

// The process's table, fed by running_transfer_listener.
RunningTransfers& running_transfers();
void running_transfer_listener(std::string_view payload);

enum class CloseAction { Hide, RequestQuit, Close };

struct CloseFlags {
  bool tray_installed = false;
  // Whether a tray host shows the entry now: without one, hiding would leave
  // no way back to the window.
  bool tray_visible = false;
  bool quit_on_close = false;
};

// A close request on the window `label`: the window layer prevents the close
// unless this says Close.
CloseAction on_close_requested(std::string_view label, const CloseFlags& flags);

// A focus change of any window of the program.
void on_focus_changed(bool focused, const pn::Clock& clock);

// What the quit guard needs of the shell.
class QuitHost {
 public:
  virtual ~QuitHost() = default;
  // Shows the question without blocking; `answer(true)` for "Quit anyway".
  virtual void ask(std::function<void(bool quit)> answer) = 0;
  // Ends the application with this exit code.
  virtual void exit_app(int code) = 0;
};

// Returns at once; exits now, or after the dialog's answer.
void request_quit(QuitHost& host, RunningTransfers& table = running_transfers());

}  // namespace pn::desktop::quit_guard
