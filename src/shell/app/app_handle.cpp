/*
 * Carries the core's calls over to the running shell. Broadcasts and the window raise go to
 * ShellApp, dialogs and notifications to the free functions of this namespace, and tray painting
 * goes through a queue. The handle holds a plain reference, so the ShellApp has to outlive it.
 */
#include "shell/app/app_handle.hpp"

#include "shell/app/dialogs.hpp"
#include "shell/app/notifications.hpp"
#include "shell/app/ui_thread.hpp"
#include "shell/tray/tray_painter.hpp"

namespace pn::desktop::app {

std::expected<void, std::string> ShellAppHandle::broadcast(std::string_view name, std::string_view payload_json) {
  app_.broadcast(std::string(name), std::string(payload_json));
  return {};
}

void ShellAppHandle::show_main_window() {
  post_to_ui([&app = app_] { (void)app.raise_main_window(); });
}

std::shared_ptr<TrayPainter> ShellAppHandle::tray_entry(std::string_view id) {
  // Null means an id other than the one tray entry, or a tray not yet built.
  if (id != tray::kTrayId) return nullptr;
  auto host = app_.tray_host();
  if (!host) return nullptr;
  return std::make_shared<tray::QueuedTrayPainter>(std::move(host), tray::paint_queue());
}

std::optional<PickedFile> ShellAppHandle::pick_file_blocking(const FileFilter& filter) {
  return app::pick_file_blocking(filter);
}

std::optional<PickedFile> ShellAppHandle::pick_folder_blocking() { return app::pick_folder_blocking(); }

std::expected<void, std::string> ShellAppHandle::show_notification(const std::string& title,
                                                                   const std::string& body) {
  return app::show_notification(title, body);
}

}  // namespace pn::desktop::app
