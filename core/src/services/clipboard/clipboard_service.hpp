#pragma once
// ClipboardService: the core's one clipboard object. The enabled switch, the
// history and the latest clip, the clipboard state (which remote clips are
// taken, which local copies are echoes, received files clips while their
// files are fetched), the clip streams readers read from, the listener the
// desktop hears clips through, and the staging of fetched files.
//
// Locks, each taken alone except where noted: "clip history lock", "clip
// latest lock", "clip state lock" (before "clip stream lock" only when a
// stream is created), "clip listener lock", "clip stream lock", "clip last
// local lock". Events are raised with none held, on the caller's thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/clipboard_error.hpp"
#include "domain/named_mutex.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "services/clipboard/clip_record.hpp"
#include "services/clipboard/clip_state.hpp"
#include "services/clipboard/clip_streams.hpp"

namespace pn {

inline constexpr std::string_view kClipboardPrefsFile = "clipboard_prefs.json";
inline constexpr std::string_view kClipboardTarget = "pn::svc::clipboard";

namespace clipboard {

inline constexpr std::int64_t kFutureSkewMs = 60'000;

namespace event {
struct Text {
  std::string clip_id, origin_device, text;
};
struct FilesPending {
  std::string clip_id, origin_device;
  std::vector<FileMeta> files;
};
struct FilesReady {
  std::string clip_id;
  std::vector<std::filesystem::path> paths;
};
struct Failed {
  std::string clip_id, error;
};
struct HistoryChanged {};
}  // namespace event
using ClipboardEvent =
    std::variant<event::Text, event::FilesPending, event::FilesReady, event::Failed, event::HistoryChanged>;

class ClipboardListener {
 public:
  virtual ~ClipboardListener() = default;
  virtual void on_clipboard_event(const ClipboardEvent& event) = 0;
};

}  // namespace clipboard

class ClipboardService {
 public:
  using ClipRecord = clipboard::ClipRecord;

  ClipboardService(bool enabled, std::shared_ptr<Clock> clock, std::shared_ptr<StorageBackend> fs);

  bool is_enabled() { return state_.lock()->enabled; }
  // Disabling empties the state's tables, fails every stream with
  // "clipboard-disabled", empties the history and the latest clip.
  void set_enabled(bool enabled);
  std::uint64_t applied_clips() const { return applied_clips_.load(); }

  // ---- history ----
  void record_clip(const ClipRecord& clip, bool origin_local);
  void notify_changed();
  nlohmann::ordered_json history_json();
  std::optional<std::string> history_entry(std::string_view key);
  // Whether the device copied anything after the given time, by this history.
  bool copied_since(std::string_view origin_device, std::int64_t ts_ms);
  // NoStreamableClip when no row holds the key.
  Status set_pinned(std::string_view key, bool pinned);
  Status delete_entry(std::string_view key);
  std::optional<ClipRecord> latest();

  // ---- listener ----
  void set_listener(std::shared_ptr<clipboard::ClipboardListener> listener);
  std::shared_ptr<clipboard::ClipboardListener> listener();
  void raise(const clipboard::ClipboardEvent& event);

  // ---- remote clips ----
  // Judges and applies a clip received from a peer; the refusal, if any
  // (it is logged too).
  std::optional<ClipboardError> accept_remote(const ClipRecord& clip);
  void expire_pending(std::int64_t now_ms);
  void source_unreachable(std::string_view clip_id, std::int64_t now_ms);
  std::vector<std::string> pending_ids();
  // The clips the tables hold, pending and completed: the staged folders
  // still wanted (a completed clip may be what the clipboard holds).
  std::vector<std::string> held_clip_ids();
  std::int64_t read_deadline_ms(std::string_view clip_id);
  // Sleeps 30.5 s and expires; for a clip whose deadline passes 30 s, 1,770.5 s
  // more and again.
  static boost::asio::awaitable<void> expiry_watch(std::weak_ptr<ClipboardService> service, std::int64_t start_ms,
                                                   bool long_deadline);

  // ---- local copies ----
  // Under "clip state lock": the echo and repeat check; true marks the copy
  // as published.
  bool note_local_copy(const crypto::Digest32& digest, std::int64_t t_ms, std::string_view origin);
  // A copy of files: `modified_ns` holds each file's modification time.
  bool note_local_files(const std::vector<FileMeta>& files, const std::vector<std::int64_t>& modified_ns,
                        std::int64_t t_ms, std::string_view origin);
  void set_last_local(std::optional<ClipRecord> clip);
  std::optional<ClipRecord> last_local();
  // The last local clip while it is still the clipboard's current contents.
  std::optional<ClipRecord> last_local_if_current();

  // ---- staged files (the file sink of a fetch) ----
  bool sink_claims(std::string_view file_id);
  std::optional<std::filesystem::path> staged_path(std::string_view file_id, const std::string& fallback);
  void sink_progress(std::string_view file_id, const std::filesystem::path& path, std::uint64_t watermark);
  void sink_complete(std::string_view file_id, std::variant<std::filesystem::path, std::string> outcome);

  // ---- the state, for the fetch ----
  template <class F>
  auto with_state(F&& f) {
    auto s = state_.lock();
    return f(*s);
  }
  clipboard::ClipStreams& streams() { return streams_; }
  StorageBackend& fs() { return *fs_; }
  Clock& clock() { return *clock_; }
  const std::shared_ptr<Clock>& clock_handle() const { return clock_; }

  // The staged paths a completed clip puts on the clipboard: a copied
  // folder as its top directory.
  std::vector<std::filesystem::path> top_level_paths(const std::string& clip_id, const clipboard::PendingClip& clip);

  // The staging folder's sweep (24 h, 1 GiB), then the stale folders of
  // clips no longer pending.
  void clean_staging(std::int64_t now_ms);

 private:
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<StorageBackend> fs_;
  Mutex<clipboard::ClipHistory> history_{"clip history lock"};
  Mutex<std::optional<ClipRecord>> latest_{"clip latest lock"};
  Mutex<clipboard::ClipboardState> state_{"clip state lock"};
  Mutex<std::shared_ptr<clipboard::ClipboardListener>> listener_{"clip listener lock"};
  Mutex<std::optional<ClipRecord>> last_local_{"clip last local lock"};
  clipboard::ClipStreams streams_;
  std::atomic<std::uint64_t> applied_clips_{0};
};

}  // namespace pn
