/*
 * Converts each update before queueing it, so the queue holds the tray's own values.
 */
#include "shell/tray/tray_painter.hpp"

namespace pn::desktop::tray {

TrayProgressUpdate from_paste_progress(const pn::desktop::TrayProgressUpdate& update) {
  // Clear wins: items and percent in the same update are dropped.
  if (update.clear) return TrayProgressClear{};
  TrayProgressList list;
  list.items.reserve(update.items.size());
  for (const auto& item : update.items) list.items.push_back({item.label, item.percent});
  list.overall = update.percent;
  return list;
}

void QueuedTrayPainter::paint(pn::desktop::TrayProgressUpdate update) {
  queue_.push(host_, from_paste_progress(update));
}

}  // namespace pn::desktop::tray
