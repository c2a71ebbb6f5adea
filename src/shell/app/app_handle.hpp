#pragma once
// The application handle the dispatcher and the event emitter call, over
// the running ShellApp.

#include "events/app_handle.hpp"
#include "shell/app/shell_app.hpp"

namespace pn::desktop::app {

class ShellAppHandle : public AppHandle {
 public:
  explicit ShellAppHandle(ShellApp& app) : app_(app) {}
  std::expected<void, std::string> broadcast(std::string_view name, std::string_view payload_json) override;
  void show_main_window() override;
  std::shared_ptr<TrayPainter> tray_entry(std::string_view id) override;
  std::optional<PickedFile> pick_file_blocking(const FileFilter& filter) override;
  std::optional<PickedFile> pick_folder_blocking() override;
  std::expected<void, std::string> show_notification(const std::string& title, const std::string& body) override;

 private:
  ShellApp& app_;
};

}  // namespace pn::desktop::app
