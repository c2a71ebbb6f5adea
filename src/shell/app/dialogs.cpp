/*
 * Builds the program's GTK dialogs and turns their response into an answer. The page's dialogs and
 * the quit question return at once and answer through a callback on the UI thread. The three
 * blocking functions post the same kind of dialog to the UI thread and wait on a future that the
 * response handler fulfils. Except for the native folder chooser, the dialogs go through
 * on_response, which answers and then destroys the widget.
 */
#include "shell/app/dialogs.hpp"

#include <future>
#include <memory>

#include "shell/app/ui_thread.hpp"
#include "shell/quit_guard/quit_guard.hpp"

namespace pn::desktop::app {
namespace {

template <typename F>
struct Answer {
  F fn;
};

// Kinds other than "warning" and "error", an empty one included, show as information.
GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// A dialog whose "response" runs `fn(response_id)` once and destroys it.
void on_response(GtkWidget* dialog, std::function<void(int)> fn) {
  // The callback moves to the heap because the handler outlives this call; the closure's destroy
  // notify below deletes it with the connection.
  auto* holder = new std::function<void(int)>(std::move(fn));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* f = static_cast<std::function<void(int)>*>(data);
        if (*f) {
          // The function is taken out and the holder emptied before the call, so a second
          // response, even one raised from inside the callback, finds nothing to run.
          auto call = std::move(*f);
          *f = nullptr;
          call(response);
        }
        // Destroyed after the callback, because the file choosers read the selection out of the
        // dialog in it.
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      holder, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
      static_cast<GConnectFlags>(0));
}

}  // namespace

void show_message_dialog(GtkWindow* parent, const bridge::MessageDialogCall& call, std::function<void(bool)> answer) {
  // Texts go through "%s" so that a percent sign in them is not read as a format. Without a title
  // the message takes the first line; with one, the title goes there and the message becomes the
  // secondary text.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(call.kind),
                                             GTK_BUTTONS_NONE, "%s", call.title.empty() ? call.message.c_str()
                                                                                          : call.title.c_str());
  if (!call.title.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", call.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), call.title.c_str());
  }
  if (call.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), call.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), call.ok_label.value_or("OK").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Closing the window gives a response other than OK, so it counts as false.
  on_response(dialog, [answer = std::move(answer)](int r) { answer(r == GTK_RESPONSE_OK); });
  gtk_widget_show_all(dialog);
}

void show_open_dialog(GtkWindow* parent, const bridge::OpenDialogCall& call,
                      std::function<void(std::optional<std::vector<std::string>>)> answer) {
  const char* title = call.title ? call.title->c_str() : (call.directory ? "Choose a folder" : "Choose files");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title, parent, call.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, call.directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), call.multiple ? TRUE : FALSE);
  // Local files only, since the answer is a list of file system paths.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // A folder that is not there (any more) leaves the toolkit's own start.
  if (call.default_path && !call.default_path->empty() && g_file_test(call.default_path->c_str(), G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), call.default_path->c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  on_response(dialog, [dialog, answer = std::move(answer)](int r) {
    if (r != GTK_RESPONSE_ACCEPT) {
      answer(std::nullopt);
      return;
    }
    std::vector<std::string> paths;
    // The list and the strings in it belong to the caller: each name is copied, then freed, and
    // the list nodes go last.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n != nullptr; n = n->next) {
      paths.emplace_back(static_cast<char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
    answer(std::move(paths));
  });
  gtk_widget_show_all(dialog);
}

void ask_quit(GtkWindow* parent, std::function<void(bool quit)> answer) {
  const std::string title(quit_guard::kDialogTitle), text(quit_guard::kDialogText);
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                             title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(quit_guard::kKeepTransferring).c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(quit_guard::kQuitAnyway).c_str(), GTK_RESPONSE_ACCEPT);
  // Enter keeps the transfers running; quitting takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  on_response(dialog, [answer = std::move(answer)](int r) { answer(r == GTK_RESPONSE_ACCEPT); });
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

bool confirm_paste_blocking(const std::string& title, const std::string& text) {
  // A promise cannot be copied, but the std::function holding the response lambda needs a copyable
  // one, hence the shared_ptr.
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  post_to_ui([done, title, text] {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK_CANCEL, "%s",
                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
    // A promise accepts one value and throws on a second; on_response runs this once.
    on_response(dialog, [done](int r) { done->set_value(r == GTK_RESPONSE_OK); });
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  // Blocks until the response handler sets the value. On the UI thread this would hang, since the
  // loop that delivers the response would be the one waiting.
  return result.get();
}

std::optional<PickedFile> pick_file_blocking(const FileFilter& filter) {
  auto done = std::make_shared<std::promise<std::optional<PickedFile>>>();
  auto result = done->get_future();
  post_to_ui([done, filter] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
      // GTK's patterns are case-sensitive; take both spellings of the extension.
      std::string upper = ext;
      for (auto& ch : upper) ch = static_cast<char>(g_ascii_toupper(ch));
      // The extension "png" adds *.png and *.PNG; a name ending in .Png matches neither.
      gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
      gtk_file_filter_add_pattern(f, ("*." + upper).c_str());
    }
    // The chooser takes over the new filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);
    on_response(dialog, [dialog, done](int r) {
      if (r != GTK_RESPONSE_ACCEPT) {
        done->set_value(std::nullopt);
        return;
      }
      PickedFile picked;
      // A choice with no local path, such as one known only by a remote URI, still returns a
      // PickedFile, with the reason in unusable, so the caller can tell it from a cancel.
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        picked.path = name;
        g_free(name);
      } else {
        gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
        picked.unusable = std::string("not a local file: ") + (uri ? uri : "");
        g_free(uri);
      }
      done->set_value(std::move(picked));
    });
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  return result.get();
}

std::optional<PickedFile> pick_folder_blocking() {
  auto done = std::make_shared<std::promise<std::optional<PickedFile>>>();
  auto result = done->get_future();
  post_to_ui([done] {
    // GtkFileChooserNative is a plain GObject and not a widget, so it cannot go through
    // on_response, which destroys a GtkWidget; it has its own handler.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    g_signal_connect_data(
        chooser, "response",
        G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          // Borrowed from the heap copy that the closure's destroy notify deletes.
          auto& done = *static_cast<std::shared_ptr<std::promise<std::optional<PickedFile>>>*>(data);
          if (response != GTK_RESPONSE_ACCEPT) {
            done->set_value(std::nullopt);
          } else {
            PickedFile picked;
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              picked.path = name;
              g_free(name);
            } else {
              gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
              picked.unusable = std::string("not a local folder: ") + (uri ? uri : "");
              g_free(uri);
            }
            done->set_value(std::move(picked));
          }
          // Drops the reference that gtk_file_chooser_native_new returned; until this point it is
          // what keeps the chooser alive.
          g_object_unref(dialog);
        }),
        new std::shared_ptr<std::promise<std::optional<PickedFile>>>(done),
        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<std::optional<PickedFile>>>*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return result.get();
}

}  // namespace pn::desktop::app
