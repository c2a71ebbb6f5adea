/*
 * Keeps the shell's process-wide flags and the table of running transfers, and decides from them
 * what a close or quit request does. Pages report their counts as payloads, which are parsed into
 * rows; request_quit reads those rows to choose between leaving at once and asking first.
 */
#include "shell/quit_guard/quit_guard.hpp"

#include <algorithm>

#include "domain/record/record.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "state/core_state.hpp"

namespace pn::desktop {

std::atomic<bool>& tray_installed() {
  static std::atomic<bool> flag{false};
  return flag;
}
// The flag new_core reads from the data directory's marker.
std::atomic<bool>& quit_on_close() { return QUIT_ON_CLOSE; }
std::atomic<bool>& window_focused() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<std::uint64_t>& window_focus_changed_ms() {
  static std::atomic<std::uint64_t> ms{0};
  return ms;
}

}  // namespace pn::desktop

namespace pn::desktop::quit_guard {
namespace {

struct Report {
  std::string label;
  std::uint64_t running = 0;
};

}  // namespace
}  // namespace pn::desktop::quit_guard

template <>
struct pn::record::Describe<pn::desktop::quit_guard::Report> {
  using R = pn::desktop::quit_guard::Report;
  static constexpr auto record =
      make_record<R>("Report", required("label", &R::label), required("running", &R::running));
};

namespace pn::desktop::quit_guard {

RunningTransfers::RunningTransfers() : rows_("running transfers lock") {}

void RunningTransfers::listener(std::string_view payload) {
  auto report = pn::record::read<Report>(payload);
  // A payload that cannot be read is logged and leaves the table as it was. Parsing happens before
  // the lock is taken, so the lock covers only the update.
  if (!report) {
    pn::log::warn(log_targets::desktop_quit_guard, "unreadable running-transfer report: {}", report.error().display());
    return;
  }
  auto rows = rows_.lock();
  auto it = std::find_if(rows->begin(), rows->end(), [&](const RunningRow& r) { return r.label == report->label; });
  if (it != rows->end()) {
    // The new count replaces the old one: reports of 2 and then 0 leave the row in place with 0.
    it->running = report->running;
  } else {
    rows->push_back({std::move(report->label), report->running});
  }
}

// Returns a copy made while the lock is held, so callers can use it freely afterwards.
std::vector<RunningRow> RunningTransfers::rows() { return *rows_.lock(); }

bool RunningTransfers::any_running() {
  auto rows = rows_.lock();
  return std::any_of(rows->begin(), rows->end(), [](const RunningRow& r) { return r.running > 0; });
}

RunningTransfers& running_transfers() {
  static RunningTransfers table;
  return table;
}

void running_transfer_listener(std::string_view payload) { running_transfers().listener(payload); }

CloseAction on_close_requested(std::string_view label, const CloseFlags& flags) {
  if (label == "main") {
    // Hiding needs an installed and visible tray entry and quit_on_close unset; any other
    // combination asks to quit.
    if (!flags.tray_installed || !flags.tray_visible || flags.quit_on_close) return CloseAction::RequestQuit;
    return CloseAction::Hide;
  }
  if (label == "quicksend") return CloseAction::Hide;
  return CloseAction::Close;
}

void on_focus_changed(bool focused, const pn::Clock& clock) {
  window_focused().store(focused);
  const std::int64_t now = clock.unix_now_ms();
  // A clock before the epoch is stored as 0, since a negative value would turn into a huge
  // unsigned one.
  window_focus_changed_ms().store(now > 0 ? static_cast<std::uint64_t>(now) : 0);
}

void request_quit(QuitHost& host, RunningTransfers& table) {
  if (!table.any_running()) {
    host.exit_app(0);
    return;
  }
  // The answer may come after this function has returned, so the host must outlive the question. A
  // "no" changes nothing.
  host.ask([&host](bool quit) {
    if (quit) host.exit_app(0);
  });
}

}  // namespace pn::desktop::quit_guard
