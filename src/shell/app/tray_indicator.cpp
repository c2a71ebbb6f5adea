/*
 * Writes tray icons as PNG files and drives an AppIndicator that finds them by name in the icon
 * folder. `create` saves the default icon, builds the indicator with its base menu and then hooks
 * up the signal that keeps `connected_` current. The later setters queue their indicator calls
 * with `post_to_ui`, each closure holding a shared pointer so the object outlives the queued work.
 * Menu clicks travel from `on_item` to `tray_menu_handler` with the item's id.
 */
#include "shell/app/tray_indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include "obs/log/log.hpp"
#include "shell/app/ui_thread.hpp"

namespace pn::desktop::app {

struct TrayIndicator::Impl {
  AppIndicator* indicator = nullptr;
  std::filesystem::path dir;
  // Borrowed from the caller of `create`, so it must outlive the menus that call into it.
  tray::TrayActions* actions = nullptr;
  int ring_seq = 0;
};

namespace {

constexpr std::string_view kDefaultIconName = "pellun-tray";

pn::Status save_png(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, int width, int height) {
  // The pixbuf borrows `rgba` without copying it, with rows of width * 4 bytes and no padding: 32
  // pixels take 128 bytes per row.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                                           nullptr, nullptr);
  GError* err = nullptr;
  const std::string tmp = path.string() + ".tmp";
  const gboolean ok = gdk_pixbuf_save(pb, tmp.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    auto status = pn::fail(ErrorKind::Io, "tray icon {}: {}", path.string(), err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return status;
  }
  std::error_code ec;
  // Renaming within one folder replaces the old icon in one step, so a reader finds either the old
  // PNG or the whole new one.
  std::filesystem::rename(tmp, path, ec);
  if (ec) return pn::fail(ErrorKind::Io, "tray icon {}: {}", path.string(), ec.message());
  return {};
}

void on_item(GtkMenuItem* item, gpointer data) {
  auto* actions = static_cast<tray::TrayActions*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pn-id"));
  if (id != nullptr) tray::tray_menu_handler(*actions, id);
}

GtkWidget* build_menu(const tray::Menu& menu, tray::TrayActions* actions) {
  GtkWidget* m = gtk_menu_new();
  for (const auto& item : menu) {
    GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.separator) {
      // The widget owns its copy of the id and frees it with itself, so the menu may outlive the
      // `tray::Menu` it was built from.
      g_object_set_data_full(G_OBJECT(w), "pn-id", g_strdup(item.id.c_str()), g_free);
      gtk_widget_set_sensitive(w, item.enabled ? TRUE : FALSE);
      if (item.enabled) g_signal_connect(w, "activate", G_CALLBACK(on_item), actions);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
  }
  gtk_widget_show_all(m);
  return m;
}

}  // namespace

TrayIndicator::TrayIndicator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TrayIndicator::~TrayIndicator() {
  if (impl_ && impl_->indicator) g_object_unref(impl_->indicator);
}

pn::Result<std::shared_ptr<TrayIndicator>> TrayIndicator::create(const std::filesystem::path& icon_dir,
                                                                 const config::Icon& icon,
                                                                 tray::TrayActions& actions) {
  if (auto s = save_png(icon_dir / (std::string(kDefaultIconName) + ".png"), icon.rgba, icon.width, icon.height);
      !s) {
    return std::unexpected(s.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->dir = icon_dir;
  impl->actions = &actions;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  impl->indicator = app_indicator_new_with_path(std::string(tray::kTrayId).c_str(), std::string(kDefaultIconName).c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (impl->indicator == nullptr) return pn::fail(ErrorKind::Internal, "the indicator could not be created");
  app_indicator_set_title(impl->indicator, std::string(tray::kTooltip).c_str());
  app_indicator_set_menu(impl->indicator, GTK_MENU(build_menu(tray::base_menu(), &actions)));
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  auto self = std::shared_ptr<TrayIndicator>(new TrayIndicator(std::move(impl)));
  // Connected once `self` exists, because the handler stores into the final object. It gets a raw
  // pointer, which adds no reference to the object that owns the indicator.
  g_signal_connect(self->impl_->indicator, "connection-changed",
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     static_cast<TrayIndicator*>(data)->connected_.store(connected != FALSE);
                     pn::log::info("pn::desktop::tray", "the tray host {} the entry", connected ? "shows" : "no longer shows");
                   }),
                   self.get());
  return self;
}

void TrayIndicator::set_default_icon() {
  // The default PNG is written in `create` and ring icons use other names, so switching back needs
  // no new file.
  post_to_ui([self = shared_from_this()] {
    app_indicator_set_icon_full(self->impl_->indicator, std::string(kDefaultIconName).c_str(), "pellun");
  });
}

void TrayIndicator::set_icon_rgba(std::span<const std::uint8_t> rgba, int width, int height) {
  // Two names in turn: the indicator reloads an icon only when its name changes.
  const std::string name = fmt::format("pellun-tray-ring-{}", impl_->ring_seq++ % 2);
  // The PNG is written on the calling thread before the name is posted, so the UI thread does not
  // switch to a file that is not there yet. A failed save keeps the current icon.
  if (!save_png(impl_->dir / (name + ".png"), rgba, width, height)) return;
  post_to_ui([self = shared_from_this(), name] {
    app_indicator_set_icon_full(self->impl_->indicator, name.c_str(), "pellun");
  });
}

void TrayIndicator::set_menu(tray::Menu menu) {
  post_to_ui([self = shared_from_this(), menu = std::move(menu)] {
    app_indicator_set_menu(self->impl_->indicator, GTK_MENU(build_menu(menu, self->impl_->actions)));
  });
}

}  // namespace pn::desktop::app
