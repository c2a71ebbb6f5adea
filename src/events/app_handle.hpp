#pragma once
// The application handle as native code sees it: what the desktop shell
// (evaluating script in its web views) and the headless host (JSON lines)
// implement. Every operation may be called from any thread and never waits
// for the page: window requests and deliveries are handed to the UI loop.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pn::desktop {

struct TrayProgressUpdate;

// The painter of the tray entry's progress ring. paint() only queues.
class TrayPainter {
 public:
  virtual ~TrayPainter() = default;
  virtual void paint(TrayProgressUpdate update) = 0;
};

// One named extension filter of a file dialog ("Images": jpg, jpeg, png).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// The entry a file dialog gave: its local path, or why it is not a local file.
struct PickedFile {
  std::string path;
  std::string unusable;  // non-empty: the entry has no local path
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Delivers a named event with its JSON text to every page that listens and
  // to the shell's own listeners of the name; the error text when it failed.
  virtual std::expected<void, std::string> broadcast(std::string_view name, std::string_view payload_json) = 0;

  // The window labelled "main", when it exists: leave the minimised state,
  // become visible, take the keyboard focus. Failures are ignored.
  virtual void show_main_window() = 0;

  // The painter of the tray entry with this id, or nullptr without one.
  virtual std::shared_ptr<TrayPainter> tray_entry(std::string_view id) = 0;

  // A native open dialog for one file with one filter, no title, folder or
  // parent. Blocks the calling thread (never the UI thread) until it closes;
  // nothing when cancelled.
  virtual std::optional<PickedFile> pick_file_blocking(const FileFilter& filter) = 0;

  // A native folder picker with its defaults (no title, filter or starting
  // folder). Blocks the calling thread (never the UI thread) until it
  // closes; nothing when cancelled. Hosts without dialogs cancel it.
  virtual std::optional<PickedFile> pick_folder_blocking() { return std::nullopt; }

  // Shows an OS notification with the title and the body; the facility's
  // error text when it refused. Hosts without one refuse.
  virtual std::expected<void, std::string> show_notification(const std::string& title, const std::string& body) {
    (void)title;
    (void)body;
    return std::unexpected(std::string("this host shows no notifications"));
  }
};

}  // namespace pn::desktop
