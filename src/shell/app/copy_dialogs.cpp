/*
 * Shows a copy's progress in a GTK dialog that other threads can drive. show() builds the widgets
 * on the UI thread and returns a handle; the handle posts its bar updates and the final destroy
 * there, while Cancel comes back through an atomic flag. Handle, posted work and signal handler
 * share one DialogWidgets, which lives until the last of them lets go.
 */
#include "shell/app/copy_dialogs.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <string>

#include "shell/app/ui_thread.hpp"

namespace pn::desktop::app {

namespace {

struct DialogWidgets {
  GtkWidget* window = nullptr;
  GtkWidget* bar = nullptr;
  // Set by the response handler on the UI thread and read by whichever thread polls
  // user_cancelled().
  std::atomic<bool> cancelled{false};
};

class GtkShownDialog final : public clipboard::ShownDialog {
 public:
  explicit GtkShownDialog(std::shared_ptr<DialogWidgets> w) : w_(std::move(w)) {}
  ~GtkShownDialog() override {
    post_to_ui([w = w_] {
      if (w->window) gtk_widget_destroy(w->window);
      w->window = nullptr;
    });
  }
  void set_progress(std::uint64_t delivered, std::uint64_t total) override {
    // An empty copy counts as done, which also avoids dividing by zero; 512 of 2048 gives 0.25.
    const double fraction = total == 0 ? 1.0 : static_cast<double>(delivered) / static_cast<double>(total);
    post_to_ui([w = w_, fraction] {
      if (w->bar) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w->bar), fraction);
    });
  }
  bool user_cancelled() override { return w_->cancelled.load(); }

 private:
  std::shared_ptr<DialogWidgets> w_;
};

}  // namespace

std::unique_ptr<clipboard::ShownDialog> GtkCopyDialogs::show(std::string_view title, std::string_view line) {
  auto widgets = std::make_shared<DialogWidgets>();
  // The lambda borrows this frame's locals, and window is read right after it, so the call has to
  // finish before show() goes on.
  run_on_ui([&] {
    GtkWidget* dialog = gtk_dialog_new_with_buttons(std::string(title).c_str(), nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    GtkWidget* label = gtk_label_new(std::string(line).c_str());
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
    GtkWidget* bar = gtk_progress_bar_new();
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 6);
    gtk_box_pack_start(GTK_BOX(area), bar, FALSE, FALSE, 6);
    gtk_window_set_default_size(GTK_WINDOW(dialog), 420, -1);
    // Any answer (Cancel, closing the window) cancels the copy.
    auto* keep = new std::shared_ptr<DialogWidgets>(widgets);
    // The handler owns a shared_ptr on the heap, freed when the signal's closure goes.
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog*, gint, gpointer data) {
          (*static_cast<std::shared_ptr<DialogWidgets>*>(data))->cancelled.store(true);
        }),
        keep, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DialogWidgets>*>(data); },
        static_cast<GConnectFlags>(0));
    widgets->window = dialog;
    widgets->bar = bar;
    gtk_widget_show_all(dialog);
  });
  if (!widgets->window) return nullptr;
  return std::make_unique<GtkShownDialog>(widgets);
}

}  // namespace pn::desktop::app
