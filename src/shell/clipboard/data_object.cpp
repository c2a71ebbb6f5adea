/*
 * Answers a paste target's requests for one offered clip. get_data matches the format id to a
 * lane, and a lane that hands out names, bytes or paths first passes paste_guard, which refuses
 * reads that come too early or without focus. query_get_data judges a request from the offer's own
 * fields, with no guard and no look at the source. The source is held weakly and locked per call,
 * so an offer does not keep it alive. A file drop that placeholders cannot serve goes to
 * eager_fallback, which starts a fetch but returns no data.
 */
#include "shell/clipboard/data_object.hpp"

#include <algorithm>
#include <limits>

#include "clipboard/focus.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/clock/clock.hpp"
#include "shell/clipboard/hdrop.hpp"

namespace pn::desktop::clipboard {

namespace {

constexpr std::int64_t kManagerWindowMs = 1500;
constexpr std::uint64_t kReportEveryMs = 2000;

// tymed is a bit mask: a request with 5 accepts both a memory block (1) and a stream (4).
bool wants(const FormatRequest& f, std::uint32_t tymed) { return (f.tymed & tymed) != 0; }

bool in_content(const std::optional<ContentLane>& lane, std::uint32_t cf) {
  return lane && std::find(lane->formats.begin(), lane->formats.end(), cf) != lane->formats.end();
}

}  // namespace

ClipDataObject::ClipDataObject(ClipDataObjectInit init)
    : init_(std::move(init)), offer_ms_(init_.clock->monotonic_ms()) {}

// Never negative: a clock reading at or before the offer time counts as 0, which the guards treat
// as too early.
std::int64_t ClipDataObject::elapsed_ms() const {
  const std::int64_t now = init_.clock->monotonic_ms();
  return now > offer_ms_ ? now - offer_ms_ : 0;
}

// The time rule comes first, so an early read neither asks the focus hook nor reaches the sink.
// Without a focus hook, later reads are refused too.
ComResult ClipDataObject::paste_guard(std::int64_t elapsed) {
  if (elapsed < kManagerWindowMs) {
    pn::log::debug(log_targets::desktop_lib_clipboard_win_ole,
                   "clipboard read {} ms after our offer ignored (< {} ms: a clipboard manager, not a paste)", elapsed,
                   kManagerWindowMs);
    return ComResult::AccessDenied;
  }
  if (init_.hooks.focus_allows && init_.hooks.focus_allows()) return ComResult::Ok;
  const auto at = static_cast<std::uint64_t>(elapsed);
  // Reports are spaced in offer time. The field starts at 0, so the first focus refusal is
  // reported; one at 1600 ms moves the next to 3600 ms, and refusals before that are only
  // returned.
  if (at >= next_report_ms_.load()) {
    // Saturates at the maximum, since a wrapped sum would be a small number and let the next
    // refusal report at once.
    next_report_ms_.store(at > std::numeric_limits<std::uint64_t>::max() - kReportEveryMs
                              ? std::numeric_limits<std::uint64_t>::max()
                              : at + kReportEveryMs);
    pn::log::info(log_targets::desktop_lib_clipboard_win_ole,
                  "paste-stream refused: pellun has not been focused in the last {} ms (a background app may be "
                  "reading the clipboard)",
                  kFocusWindowMs);
    if (init_.sink) init_.sink->report("clip-blocked");
  }
  return ComResult::AccessDenied;
}

// Covers both a source that has been destroyed and one that no longer has a file list for this
// clip.
ComResult ClipDataObject::still_streamable() {
  auto core = init_.core.lock();
  if (core && core->file_list(init_.clip_id)) return ComResult::Ok;
  pn::log::debug(log_targets::desktop_lib_clipboard_win_ole,
                 "clip {} is no longer streamable; withdrawing its descriptor", init_.clip_id);
  return ComResult::FormatEtc;
}

// Needs init_.content to be set; get_data makes sure of it by matching the format through
// in_content first.
ComResult ClipDataObject::read_content(Medium* medium) {
  auto core = init_.core.lock();
  if (!core) return ComResult::AccessDenied;
  // The bytes come from the device that copied the clip: its fetch starts
  // here (one already out, or files already staged, send nothing more).
  if (auto fetched = core->clipboard_fetch(init_.clip_id); !fetched) {
    pn::log::debug(log_targets::desktop_lib_clipboard_win_ole, "content paste of clip {} failed: {}", init_.clip_id,
                   fetched.error().display());
    return ComResult::Fail;
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(init_.content->size));
  } catch (const std::bad_alloc&) {
    // A failed allocation becomes a result code here and does not reach the caller as an
    // exception.
    return ComResult::OutOfMemory;
  }
  std::size_t got = 0;
  // A read may bring fewer bytes than asked for, so each pass asks for the rest at offset got. A
  // read of 0 ends the loop before the announced size is reached.
  while (got < bytes.size()) {
    auto r = core->read_at(init_.clip_id, init_.content->path, got, std::span(bytes).subspan(got));
    if (!r) {
      pn::log::debug(log_targets::desktop_lib_clipboard_win_ole, "content paste of clip {} failed: {}", init_.clip_id,
                     r.error().display());
      return ComResult::Fail;
    }
    if (*r == 0) break;
    got += *r;
  }
  // Cuts off the unfilled tail: if 600 of 1000 bytes came, the block is 600 bytes long, without
  // 400 zeros behind them.
  bytes.resize(got);
  if (bytes.empty()) return ComResult::FormatEtc;
  *medium = Medium{kTymedHGlobal, std::move(bytes), nullptr};
  return ComResult::Ok;
}

// Returns FormatEtc on every path; the files reach the clipboard later, through the fetch started
// here. It checks the time itself because get_data calls it without paste_guard when there are no
// placeholders.
ComResult ClipDataObject::eager_fallback(std::int64_t elapsed) {
  if (elapsed <= kManagerWindowMs - 1) {
    pn::log::debug(log_targets::desktop_lib_clipboard_win_ole,
                   "CF_HDROP request {} ms after our offer ignored (< {} ms: a clipboard manager, not a paste)",
                   elapsed, kManagerWindowMs);
    return ComResult::FormatEtc;
  }
  // Only the withdrawal of queued offers depends on focus; the fetch below starts either way.
  if (init_.hooks.focus_allows && init_.hooks.focus_allows() && init_.hooks.clear_offers)
    init_.hooks.clear_offers(init_.clip_id);
  pn::log::debug(log_targets::desktop_lib_clipboard_win_ole, "clip {} asked for CF_HDROP; fetching it eagerly",
                 init_.clip_id);
  if (init_.hooks.fetch_eagerly) init_.hooks.fetch_eagerly(init_.clip_id);
  return ComResult::FormatEtc;
}

ComResult ClipDataObject::placeholder_drop(Medium* medium, std::int64_t elapsed) {
  const auto& paths = init_.placeholders->paths;
  if (!paths_exist(paths)) {
    const auto again = init_.hooks.remount ? init_.hooks.remount(init_.clip_id) : std::nullopt;
    // The remount result only counts as success or failure. The paths handed out remain those of
    // the original offer, so they are checked again: a remount that put the files elsewhere does
    // not help this paste.
    if (!again || !paths_exist(paths)) {
      pn::log::warn(log_targets::desktop_lib_clipboard_win_ole,
                    "clip {}: its placeholder files are gone and could not be re-created, so a CF_HDROP paste would "
                    "copy nothing; fetching the clip eagerly instead",
                    init_.clip_id);
      return eager_fallback(elapsed);
    }
    pn::log::warn(log_targets::desktop_lib_clipboard_win_ole,
                  "clip {}: placeholders were deleted underneath the live offer; re-created them for this paste "
                  "(deleter unknown, debt #401)",
                  init_.clip_id);
  }
  *medium = Medium{kTymedHGlobal, hdrop_payload(paths), nullptr};
  return ComResult::Ok;
}

// An id of 0 marks a failed registration, so each registered format is tested for it before the
// comparison; otherwise a request with cf 0 would match. The medium is written only on the way to
// Ok.
ComResult ClipDataObject::get_data(const FormatRequest* format, Medium* medium) {
  if (!format || !medium) return ComResult::Pointer;
  const std::int64_t elapsed = elapsed_ms();
  const std::uint32_t cf = format->cf;
  const auto& ids = init_.ids;
  if (ids.file_group_descriptor != 0 && cf == ids.file_group_descriptor) {
    if (const auto r = paste_guard(elapsed); r != ComResult::Ok) return r;
    if (const auto r = still_streamable(); r != ComResult::Ok) return r;
    if (!wants(*format, kTymedHGlobal)) return ComResult::Tymed;
    *medium = Medium{kTymedHGlobal, init_.file_group_descriptor, nullptr};
    return ComResult::Ok;
  }
  if (ids.file_contents != 0 && cf == ids.file_contents) {
    if (const auto r = paste_guard(elapsed); r != ComResult::Ok) return r;
    if (!wants(*format, kTymedIStream)) return ComResult::Tymed;
    // lindex picks the file by its place in init_.files: with three files 0 to 2 are valid, and
    // the default of -1 is refused.
    if (format->lindex < 0 || static_cast<std::size_t>(format->lindex) >= init_.files.size())
      return ComResult::LIndex;
    const auto& file = init_.files[static_cast<std::size_t>(format->lindex)];
    std::shared_ptr<CopyDialog> dialog;
    // The dialog belongs to offers without placeholders; with them the stream gets a null dialog.
    if (!init_.placeholders && init_.hooks.make_dialog) dialog = init_.hooks.make_dialog(file.path, file.size);
    *medium = Medium{kTymedIStream, {},
                     std::make_shared<ClipFileStream>(PasteStreamInit{init_.clip_id, file.path, file.size, init_.core,
                                                                      init_.sink, dialog, init_.clock})};
    return ComResult::Ok;
  }
  if (in_content(init_.content, cf)) {
    if (const auto r = paste_guard(elapsed); r != ComResult::Ok) return r;
    if (const auto r = still_streamable(); r != ComResult::Ok) return r;
    if (!wants(*format, kTymedHGlobal)) return ComResult::Tymed;
    return read_content(medium);
  }
  if (cf == kCfHdrop) {
    if (!init_.placeholders) return eager_fallback(elapsed);
    if (const auto r = paste_guard(elapsed); r != ComResult::Ok) return r;
    if (const auto r = still_streamable(); r != ComResult::Ok) return r;
    if (!wants(*format, kTymedHGlobal)) return ComResult::Tymed;
    return placeholder_drop(medium, elapsed);
  }
  if (ids.preferred_drop_effect != 0 && cf == ids.preferred_drop_effect) {
    // The effect only accompanies the placeholder drop. It needs no paste_guard, as the answer is
    // a constant: the value 1 as four little-endian bytes.
    if (!init_.placeholders) return ComResult::FormatEtc;
    if (!wants(*format, kTymedHGlobal)) return ComResult::Tymed;
    *medium = Medium{kTymedHGlobal, {kDropEffectCopy, 0, 0, 0}, nullptr};
    return ComResult::Ok;
  }
  return ComResult::FormatEtc;
}

// Ok means that the format and medium fit the offer; get_data can still refuse the same request
// for time, focus or a lost source.
ComResult ClipDataObject::query_get_data(const FormatRequest* format) const {
  if (!format) return ComResult::Pointer;
  const auto cf = format->cf;
  const auto& ids = init_.ids;
  const bool ok =
      (ids.file_group_descriptor != 0 && cf == ids.file_group_descriptor && wants(*format, kTymedHGlobal)) ||
      (ids.file_contents != 0 && cf == ids.file_contents && wants(*format, kTymedIStream)) ||
      (init_.placeholders && wants(*format, kTymedHGlobal) &&
       (cf == kCfHdrop || (ids.preferred_drop_effect != 0 && cf == ids.preferred_drop_effect))) ||
      (in_content(init_.content, cf) && wants(*format, kTymedHGlobal));
  return ok ? ComResult::Ok : ComResult::FormatEtc;
}

ComResult ClipDataObject::enum_format_etc(std::uint32_t direction, std::vector<FormatEntry>* out) {
  if (direction != kDataDirGet) return ComResult::NotImpl;
  if (!out) return ComResult::Pointer;
  if (const auto r = still_streamable(); r != ComResult::Ok) return r;
  // Cleared only after the checks, so a refused call leaves the caller's list as it was. With
  // placeholders, the file drop is listed ahead of the stream formats.
  out->clear();
  if (init_.placeholders) {
    out->push_back({kCfHdrop, kTymedHGlobal});
    if (init_.ids.preferred_drop_effect != 0) out->push_back({init_.ids.preferred_drop_effect, kTymedHGlobal});
  }
  out->push_back({init_.ids.file_group_descriptor, kTymedHGlobal});
  out->push_back({init_.ids.file_contents, kTymedIStream});
  if (init_.content)
    for (auto cf : init_.content->formats) out->push_back({cf, kTymedHGlobal});
  return ComResult::Ok;
}

}  // namespace pn::desktop::clipboard
