#pragma once
// GTK dialogs: the page's message and open dialogs, the quit guard's
// question and the paste confirmation. All but the paste confirmation are
// shown without blocking the loop and answer through a callback; every call
// is made on the UI thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "events/app_handle.hpp"
#include "shell/bridge/bridge_message.hpp"

namespace pn::desktop::app {

// True when the OK button was chosen.
void show_message_dialog(GtkWindow* parent, const bridge::MessageDialogCall& call, std::function<void(bool)> answer);

// The chosen paths, or nothing when cancelled.
void show_open_dialog(GtkWindow* parent, const bridge::OpenDialogCall& call,
                      std::function<void(std::optional<std::vector<std::string>>)> answer);

// "Quit anyway" answers true; "Keep transferring" or closing the dialog false.
void ask_quit(GtkWindow* parent, std::function<void(bool quit)> answer);

// Called from a worker: shows the box on the UI thread, above other windows,
// and blocks the worker until it closes. True for OK.
bool confirm_paste_blocking(const std::string& title, const std::string& text);

// Called from a worker: the file chooser for one file with the filter, on
// the UI thread; blocks the worker until it closes. Nothing when cancelled.
std::optional<PickedFile> pick_file_blocking(const FileFilter& filter);

// Called from a worker: the native folder chooser (GtkFileChooserNative) on
// the UI thread; blocks the worker until it closes. Nothing when cancelled.
std::optional<PickedFile> pick_folder_blocking();

}  // namespace pn::desktop::app
