#pragma once
// Paste into a folder: a later launch's "--paste-into" request writes the
// held clip's files into a local folder after the user confirms, fetching
// them from the device that copied them. Admission runs on the UI thread;
// the confirmation and the writing on a "pn-clipboard-paste" thread.

#include <atomic>
#include <functional>
#include <string>

#include "shell/clipboard/held_clip.hpp"

namespace pn::desktop::clipboard::paste_into {

// Shows the confirmation and blocks the calling worker until it closes; true
// for OK. Installed by the shell; without one every paste counts as cancelled.
using ConfirmFn = std::function<bool(const std::string& title, const std::string& text)>;

struct PasteContext {
  HeldClipSlot& held;
  std::atomic<bool>& busy;  // paste_confirm_busy
  ConfirmFn confirm;
};

// The process-wide context: held_clip() and the one busy flag.
PasteContext& default_context();
void set_confirm(ConfirmFn confirm);

// Runs on the UI thread; starts the worker or logs why not.
void admit_paste_request(const std::string& folder);
void admit_paste_request(PasteContext& ctx, const std::string& folder);

// The worker's body; logs the outcome.
void run_paste_into(PasteContext& ctx, const std::string& folder);

// "Paste 2 items from pellun into\n/x?\n\n..."
std::string confirm_text(std::size_t items, const std::string& folder);

}  // namespace pn::desktop::clipboard::paste_into
