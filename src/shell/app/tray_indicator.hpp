#pragma once
// The tray entry "main-tray" as a StatusNotifier item (ayatana
// AppIndicator). Icons go to PNG files in a private folder, since the
// indicator takes icons by name from a theme path. Painter calls come from
// "tray-paint" and are carried over to the UI thread.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "domain/pn_error.hpp"
#include "shell/config/app_context.hpp"
#include "shell/tray/tray.hpp"

namespace pn::desktop::app {

class TrayIndicator : public tray::TrayHost, public std::enable_shared_from_this<TrayIndicator> {
 public:
  // Builds the entry on the UI thread with the base menu; the icon folder
  // must be private to this user.
  static pn::Result<std::shared_ptr<TrayIndicator>> create(const std::filesystem::path& icon_dir,
                                                           const config::Icon& icon, tray::TrayActions& actions);
  ~TrayIndicator() override;

  bool has_tray() override { return true; }
  bool has_default_icon() override { return true; }
  void set_default_icon() override;
  void set_icon_rgba(std::span<const std::uint8_t> rgba, int width, int height) override;
  void set_menu(tray::Menu menu) override;

  // Whether a tray host shows the entry now.
  bool visible() const { return connected_.load(); }

  struct Impl;

 private:
  explicit TrayIndicator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> connected_{false};
};

}  // namespace pn::desktop::app
