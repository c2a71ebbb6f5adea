#pragma once
// The tray entry "main-tray": its menu model, the click handler, and the
// painter that turns paste-progress updates into the ring icon and the
// progress menu on its own "tray-paint" thread. The shell's tray layer
// implements TrayHost; nothing here touches the GUI directly.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pn::desktop::tray {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTooltip = "pellun";

struct MenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};
using Menu = std::vector<MenuItem>;

struct TrayProgressItem {
  std::string label;
  std::uint8_t percent = 0;
  friend bool operator==(const TrayProgressItem&, const TrayProgressItem&) = default;
};
struct TrayProgressClear {
  friend bool operator==(const TrayProgressClear&, const TrayProgressClear&) = default;
};
struct TrayProgressList {
  std::vector<TrayProgressItem> items;
  std::uint8_t overall = 0;
  friend bool operator==(const TrayProgressList&, const TrayProgressList&) = default;
};
using TrayProgressUpdate = std::variant<TrayProgressClear, TrayProgressList>;

// "Quick send", "Show window", "Quit".
Menu base_menu();
// One disabled "paste-{i}" item per entry ("{label} — {percent}%"), a
// separator, then the base menu.
Menu progress_menu(std::span<const TrayProgressItem> items);

// What the painter and the menu handler need of the shell. Calls may come
// from the painter thread; the host carries them over to the UI thread.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Whether the entry "main-tray" exists.
  virtual bool has_tray() = 0;
  virtual bool has_default_icon() = 0;
  virtual void set_default_icon() = 0;
  virtual void set_icon_rgba(std::span<const std::uint8_t> rgba, int width, int height) = 0;
  virtual void set_menu(Menu menu) = 0;
};

// The body of a painter job.
void apply_progress_update(TrayHost& host, const TrayProgressUpdate& update);

// What the menu's items do.
class TrayActions {
 public:
  virtual ~TrayActions() = default;
  virtual void show_window(std::string_view label) = 0;
  virtual void request_quit() = 0;
};
void tray_menu_handler(TrayActions& actions, std::string_view id);

// The process-wide painter: an unbounded queue and its "tray-paint" thread,
// started on first use. Pushing never blocks.
class PaintQueue {
 public:
  virtual ~PaintQueue() = default;
  virtual void push(std::shared_ptr<TrayHost> host, TrayProgressUpdate update) = 0;
};
PaintQueue& paint_queue();

// A painter of one's own (tests): jobs run in order on a new thread named
// `thread_name`; the thread ends when the queue is dropped.
std::unique_ptr<PaintQueue> make_paint_queue(std::string thread_name);

}  // namespace pn::desktop::tray
