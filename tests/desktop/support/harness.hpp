#pragma once
// A dispatcher over a fresh CoreState and an application handle that records
// what it is asked to do, with helpers that call a command the way the page
// does and wait for its answer.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/mod.hpp"
#include "events/app_handle.hpp"
#include "state/core_state.hpp"

namespace pn::desktop::test {

struct RecordedEvent {
  std::string name;
  std::string payload;
};

class RecordingApp final : public AppHandle {
 public:
  std::expected<void, std::string> broadcast(std::string_view name, std::string_view payload) override;
  void show_main_window() override;
  std::shared_ptr<TrayPainter> tray_entry(std::string_view id) override;
  // Answers with `picks` in order (cancelled once they run out) and records each filter.
  std::optional<PickedFile> pick_file_blocking(const FileFilter& filter) override;
  // Takes the next of `picks` too; counts the folder dialogs shown.
  std::optional<PickedFile> pick_folder_blocking() override;
  // Records {title, body}; refuses with `refused_notification` when set.
  std::expected<void, std::string> show_notification(const std::string& title, const std::string& body) override;

  std::vector<RecordedEvent> events();
  // The order of window requests and broadcasts: "show" or "event:<name>".
  std::vector<std::string> log();

  std::string failing_broadcast;           // non-empty: broadcast fails with this text
  std::shared_ptr<TrayPainter> tray;       // returned for "main-tray"
  std::vector<std::optional<PickedFile>> picks;
  std::vector<FileFilter> pick_filters;
  int folder_dialogs = 0;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::string refused_notification;

 private:
  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> log_;
};

class Harness {
 public:
  Harness();
  // With no CoreState registered.
  static Harness without_state();

  // Parses `args_json` as the page's argument object.
  Invocation invocation(std::string_view command, std::string_view args_json = "{}");
  // Calls through the shell's entry and waits for the answer.
  Reply call(std::string_view command, std::string_view args_json = "{}",
             std::chrono::seconds limit = std::chrono::seconds(60));
  Reply call(Invocation inv, std::chrono::seconds limit = std::chrono::seconds(60));

  CoreState& state() { return *state_; }

  std::shared_ptr<RecordingApp> app;
  std::shared_ptr<ManagedState> states;
  Dispatcher dispatcher;

 private:
  explicit Harness(bool with_state);
  std::shared_ptr<CoreState> state_;
};

// A DesktopError's JSON for comparisons.
Json desktop_error(std::string_view code, std::string_view message,
                   std::optional<std::string> error_code = std::nullopt);

}  // namespace pn::desktop::test
