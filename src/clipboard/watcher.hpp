#pragma once
// The system clipboard joined to clipboard sync, once per process: the
// first registration of the page's clipboard listener installs it. A change
// by another program clears this program's offers and hands what was copied
// to a publication worker (files and images behind the focus gate); remote
// clips and the page's copies are put on the clipboard through it. Without
// a display nothing is watched, said once in the log.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/app_handle.hpp"

namespace pn {
class CoreSession;
}

namespace pn::desktop::clipboard {

class SystemClipboard;
class LazyOffer;

// Runs once per process; later calls do nothing.
void install_watcher(std::shared_ptr<AppHandle> app, std::optional<std::filesystem::path> data_dir,
                     std::weak_ptr<CoreSession> core);

// The running clipboard, or nullptr (not installed, no display).
std::shared_ptr<SystemClipboard> system_clipboard();

// Ends the watcher's thread, at the process's end: the exit handlers must
// not run under it. The placeholder lane's waiting evictions end with it.
void stop_watcher();

// Puts a text on the clipboard; false (logged) when there is no clipboard
// to put it on.
bool set_text(std::string_view text);
// Puts local files on the clipboard as a copy; false when there is no
// clipboard or no path.
bool write_file_drop(const std::vector<std::string>& paths);
// Puts an offer answered on request on the clipboard (a remote clip's
// files); false when there is no clipboard.
bool offer_lazy(std::shared_ptr<LazyOffer> offer);
// The clipboard's text, "" when none came within `limit` ("clipboard busy;
// skipping this update").
std::string read_text(std::chrono::milliseconds limit);

}  // namespace pn::desktop::clipboard
