#pragma once
// "onClipboardPasteProgress" and the tray's view of files being pasted: the
// process-wide table of pasted files, their overall percent, and the
// throttle that repaints an unchanged percent at most once per 200 ms while
// a new file, a finished file or a changed percent shows at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/named_mutex.hpp"
#include "events/app_handle.hpp"
#include "platform/clock/clock.hpp"

namespace pn::desktop {

struct TrayProgressItem {
  std::string label;
  std::uint8_t percent = 0;
  friend bool operator==(const TrayProgressItem&, const TrayProgressItem&) = default;
};

// Clear, or the items with the overall percent.
struct TrayProgressUpdate {
  bool clear = false;
  std::vector<TrayProgressItem> items;
  std::uint8_t percent = 0;
  friend bool operator==(const TrayProgressUpdate&, const TrayProgressUpdate&) = default;
};

struct PasteProgressEntry {
  std::string item_id;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t bytes = 0;  // clamped to the size when the size is known
};

inline constexpr std::int64_t kTrayRepaintMs = 200;
inline constexpr std::size_t kTrayLabelChars = 40;

class PasteProgressTable {
 public:
  // Applies one report at monotonic time `now_ms`; the update to hand to the
  // painter, or nothing.
  std::optional<TrayProgressUpdate> report(std::string_view item_id, std::string_view name, std::uint64_t size,
                                           std::uint64_t bytes, std::string_view phase, std::int64_t now_ms);

  std::vector<PasteProgressEntry> rows();
  bool shown();

 private:
  struct State {
    std::vector<PasteProgressEntry> rows;
    bool shown = false;
    std::uint8_t last_percent = 0;
    std::optional<std::int64_t> last_update_ms;
  };
  static TrayProgressUpdate update(State& s, std::int64_t now_ms);
  Mutex<State> state_{"paste progress lock"};
};

namespace events {

// min(B, S) x 100 / S over the sums of sizes and stored bytes; 0 when S is 0.
std::uint8_t tray_progress_percent(const std::vector<PasteProgressEntry>& rows);
// One item per row: the name cut to 39 characters and "…" past 40.
std::vector<TrayProgressItem> tray_progress_items(const std::vector<PasteProgressEntry>& rows);

PasteProgressTable& paste_progress_table();

// Emits "onClipboardPasteProgress" {itemId, name, size, bytes, phase,
// error}, then, when the app has its tray entry "main-tray", updates the
// table and hands any update to the tray's painter outside the lock.
void emit_clipboard_paste_progress(AppHandle& app, std::string_view item_id, std::string_view name,
                                   std::uint64_t size, std::uint64_t bytes, std::string_view phase,
                                   const std::optional<std::string>& error, PasteProgressTable& table,
                                   Clock& clock);
void emit_clipboard_paste_progress(AppHandle& app, std::string_view item_id, std::string_view name,
                                   std::uint64_t size, std::uint64_t bytes, std::string_view phase,
                                   const std::optional<std::string>& error);

}  // namespace events
}  // namespace pn::desktop
