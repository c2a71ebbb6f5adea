/*
 * Runs commands through the real dispatcher against an application handle that records requests
 * and gives prepared answers. A call parses the arguments, attaches a resolver that fulfils a
 * promise, invokes the dispatcher and waits on the future. The recorder guards its lists with a
 * mutex, since commands may reach it from other threads.
 */
#include "support/harness.hpp"

#include <future>

#include <gtest/gtest.h>

#include "domain/record/json_value.hpp"

namespace pn::desktop::test {

std::expected<void, std::string> RecordingApp::broadcast(std::string_view name, std::string_view payload) {
  std::lock_guard lock(mutex_);
  log_.push_back("event:" + std::string(name));
  // The attempt is already logged here, so a failing broadcast appears in log() but not in
  // events().
  if (!failing_broadcast.empty()) return std::unexpected(failing_broadcast);
  events_.push_back({std::string(name), std::string(payload)});
  return {};
}

void RecordingApp::show_main_window() {
  std::lock_guard lock(mutex_);
  log_.push_back("show");
}

std::shared_ptr<TrayPainter> RecordingApp::tray_entry(std::string_view id) {
  return id == "main-tray" ? tray : nullptr;
}

std::optional<PickedFile> RecordingApp::pick_file_blocking(const FileFilter& filter) {
  std::lock_guard lock(mutex_);
  pick_filters.push_back(filter);
  // An empty entry in the queue also reads as a cancelled dialog, which lets a test cancel one and
  // answer the next.
  if (picks.empty()) return std::nullopt;
  auto next = std::move(picks.front());
  picks.erase(picks.begin());
  return next;
}

std::optional<PickedFile> RecordingApp::pick_folder_blocking() {
  std::lock_guard lock(mutex_);
  ++folder_dialogs;
  if (picks.empty()) return std::nullopt;
  auto next = std::move(picks.front());
  picks.erase(picks.begin());
  return next;
}

std::expected<void, std::string> RecordingApp::show_notification(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  if (!refused_notification.empty()) return std::unexpected(refused_notification);
  notifications.emplace_back(title, body);
  return {};
}

std::vector<RecordedEvent> RecordingApp::events() {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can read it while commands still run.
  return events_;
}

std::vector<std::string> RecordingApp::log() {
  std::lock_guard lock(mutex_);
  return log_;
}

Harness::Harness() : Harness(true) {}

Harness Harness::without_state() { return Harness(false); }

Harness::Harness(bool with_state)
    : app(std::make_shared<RecordingApp>()),
      states(std::make_shared<ManagedState>()),
      dispatcher(app, states),
      state_(std::make_shared<CoreState>()) {
  // state_ exists either way, so state() is valid even when the dispatcher cannot find a
  // CoreState.
  if (with_state) states->manage(state_);
}

Invocation Harness::invocation(std::string_view command, std::string_view args_json) {
  Invocation inv;
  inv.command = std::string(command);
  inv.window_label = "main";
  auto parsed = record::parse(args_json);
  // EXPECT rather than ASSERT, because ASSERT needs a void function. After a parse failure the
  // payload keeps its default.
  EXPECT_TRUE(parsed) << args_json;
  if (parsed) inv.payload = std::move(*parsed);
  return inv;
}

Reply Harness::call(std::string_view command, std::string_view args_json, std::chrono::seconds limit) {
  return call(invocation(command, args_json), limit);
}

Reply Harness::call(Invocation inv, std::chrono::seconds limit) {
  // Shared with the resolver, so an answer that comes after the time limit still finds a live
  // promise. It can be fulfilled once; a second set_value throws.
  auto done = std::make_shared<std::promise<Reply>>();
  auto answer = done->get_future();
  inv.resolver = Resolver([done](Reply r) { done->set_value(std::move(r)); });
  dispatcher.invoke(std::move(inv));
  if (answer.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer in time";
    return Reply{false, Json("no answer")};
  }
  return answer.get();
}

Json desktop_error(std::string_view code, std::string_view message, std::optional<std::string> error_code) {
  Json j = Json::object();
  j["code"] = std::string(code);
  j["message"] = std::string(message);
  // The key is present even without a code, as null.
  j["errorCode"] = error_code ? Json(*error_code) : Json(nullptr);
  return j;
}

}  // namespace pn::desktop::test
