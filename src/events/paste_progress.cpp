#include "events/paste_progress.hpp"

#include <algorithm>

#include "events/emitter.hpp"

namespace pn::desktop {

namespace {

// Sums of 64-bit sizes cannot overflow it, nor can a sum times 100.
__extension__ typedef unsigned __int128 Wide;

std::uint8_t percent_of(Wide done, Wide total) {
  if (total == 0) return 0;
  return static_cast<std::uint8_t>(std::min(done, total) * 100 / total);
}

// The first `n` code points of a UTF-8 text, and whether anything was left.
std::pair<std::string_view, bool> first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return {s.substr(0, i), i < s.size()};
}

}  // namespace

std::optional<TrayProgressUpdate> PasteProgressTable::report(std::string_view item_id, std::string_view name,
                                                             std::uint64_t size, std::uint64_t bytes,
                                                             std::string_view phase, std::int64_t now_ms) {
  auto s = state_.lock();
  const std::uint64_t clamped = size != 0 && size < bytes ? size : bytes;
  bool changed_rows = false;
  if (phase == "done" || phase == "failed") {
    const auto before = s->rows.size();
    std::erase_if(s->rows, [&](const PasteProgressEntry& r) { return r.item_id == item_id; });
    changed_rows = s->rows.size() != before;
    if (s->rows.empty()) {
      if (!s->shown) return std::nullopt;
      s->shown = false;
      s->last_update_ms.reset();
      return TrayProgressUpdate{true, {}, 0};
    }
  } else {
    auto it = std::find_if(s->rows.begin(), s->rows.end(),
                           [&](const PasteProgressEntry& r) { return r.item_id == item_id; });
    if (it != s->rows.end()) {
      it->name = std::string(name);
      it->size = size;
      it->bytes = clamped;
    } else {
      s->rows.push_back(PasteProgressEntry{std::string(item_id), std::string(name), size, clamped});
      changed_rows = true;
    }
  }
  if (changed_rows) return update(*s, now_ms);

  // The throttle: no row came or went.
  const std::uint8_t percent = events::tray_progress_percent(s->rows);
  if (!s->shown || !s->last_update_ms || percent != s->last_percent) return update(*s, now_ms);
  if (now_ms < *s->last_update_ms || now_ms - *s->last_update_ms < kTrayRepaintMs) return std::nullopt;
  return update(*s, now_ms);
}

TrayProgressUpdate PasteProgressTable::update(State& s, std::int64_t now_ms) {
  TrayProgressUpdate u;
  u.percent = events::tray_progress_percent(s.rows);
  u.items = events::tray_progress_items(s.rows);
  s.shown = true;
  s.last_percent = u.percent;
  s.last_update_ms = now_ms;
  return u;
}

std::vector<PasteProgressEntry> PasteProgressTable::rows() { return state_.lock()->rows; }
bool PasteProgressTable::shown() { return state_.lock()->shown; }

namespace events {

std::uint8_t tray_progress_percent(const std::vector<PasteProgressEntry>& rows) {
  Wide size = 0, bytes = 0;
  for (const auto& r : rows) {
    size += r.size;
    bytes += r.bytes;
  }
  return percent_of(bytes, size);
}

std::vector<TrayProgressItem> tray_progress_items(const std::vector<PasteProgressEntry>& rows) {
  std::vector<TrayProgressItem> items;
  items.reserve(rows.size());
  for (const auto& r : rows) {
    auto [head, more] = first_chars(r.name, kTrayLabelChars);
    std::string label = more ? std::string(first_chars(r.name, kTrayLabelChars - 1).first) + "\u2026"
                             : std::string(head);
    items.push_back(TrayProgressItem{std::move(label), percent_of(r.bytes, r.size)});
  }
  return items;
}

PasteProgressTable& paste_progress_table() {
  static auto* table = new PasteProgressTable();
  return *table;
}

void emit_clipboard_paste_progress(AppHandle& app, std::string_view item_id, std::string_view name,
                                   std::uint64_t size, std::uint64_t bytes, std::string_view phase,
                                   const std::optional<std::string>& error, PasteProgressTable& table,
                                   Clock& clock) {
  Json payload = Json::object();
  payload["itemId"] = std::string(item_id);
  payload["name"] = std::string(name);
  payload["size"] = size;
  payload["bytes"] = bytes;
  payload["phase"] = std::string(phase);
  payload["error"] = error ? Json(*error) : Json(nullptr);
  emit_event(app, "onClipboardPasteProgress", payload);

  auto tray = app.tray_entry("main-tray");
  if (!tray) return;  // without a tray the table is not kept
  if (auto update = table.report(item_id, name, size, bytes, phase, clock.monotonic_ms()))
    tray->paint(std::move(*update));
}

void emit_clipboard_paste_progress(AppHandle& app, std::string_view item_id, std::string_view name,
                                   std::uint64_t size, std::uint64_t bytes, std::string_view phase,
                                   const std::optional<std::string>& error) {
  static const auto clock = system_clock();
  emit_clipboard_paste_progress(app, item_id, name, size, bytes, phase, error, paste_progress_table(), *clock);
}

}  // namespace events
}  // namespace pn::desktop
