#pragma once
// Clipboard sync over the LAN between the account's devices: the publish of
// a local text copy with its debounce, the push to every same-account
// device with a LAN address, the wake of the siblings it missed, and the
// answering handler of an inbound clipboard wire (proof of the peer,
// updates, pulls, fetches).
//
// Locks, each alone: "clip debounce lock", "clip wire cache lock", "clip
// backfill lock"; the clipboard service's own (services/clipboard).

#include <atomic>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "services/clipboard/clipboard_service.hpp"
#include "services/clipboard/served_clips.hpp"
#include "services/sessions/receiver/receiver_state.hpp"
#include "session/clipboard/clip_wire.hpp"
#include "session/clipboard/clipboard_verbs.hpp"
#include "session/clipboard/context.hpp"
#include "session/peers/peers.hpp"

namespace pn::clipboard_sync {

inline constexpr std::int64_t kDebounceMs = 150;
inline constexpr std::chrono::milliseconds kHelloLimit{20'000};
inline constexpr std::chrono::milliseconds kIdleLimit{45'000};
inline constexpr std::size_t kMaxPullAnswerBytes = 122'880;
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr int kBackfillAttempts = 5;
inline constexpr std::int64_t kClipMaxAgeMs = 604'800'000;
inline constexpr std::int64_t kFetchBackoffMs = 5'000;
inline constexpr std::uint32_t kBackoffFailures = 2;

struct ClipboardSyncParts {
  std::shared_ptr<ClipboardService> clipboard;
  std::shared_ptr<ClipboardContext> context;
  std::shared_ptr<peers::Relations> relations;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<Clock> clock;
  // Where the switch is stored and the staged files live.
  std::shared_ptr<StorageBackend> storage;
};

class ClipboardSync final : public ClipboardVerbs, public std::enable_shared_from_this<ClipboardSync> {
 public:
  explicit ClipboardSync(ClipboardSyncParts parts);
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  void start();
  void async_stop();

  // The switch, stored in clipboard_prefs.json; off empties the clipboard's
  // tables, the last local clip, what is served and the staging folder.
  Status set_enabled(bool enabled) override;

  // A local text copy: nothing when sharing is off, for an echo or a
  // repeat; the failure (after the stand-down) otherwise, also for a text
  // whose line would pass the LAN control channel's cap. A copy within
  // 150 ms of the last publication waits for the end of that window, when
  // the newest such copy is published (on a thread of its own).
  Status publish_text(const std::string& text) override;
  // Pushes the clip to every same-account LAN target, then wakes the
  // siblings it missed. The count delivered.
  std::size_t fan_out(const clipboard::ClipRecord& clip);
  void wake_missed(const std::vector<std::string>& delivered);
  void stand_down(const PnError& error);
  // A device of this account seen on the LAN: the last local clip, while it
  // is still the clipboard's contents, is pushed to it on a thread of its
  // own (five attempts, 1, 2, 4 and 8 s apart) once per reachability window.
  void on_sighted(const std::string& device_id);
  // Its LAN presence ended: its next sighting back-fills again.
  void on_lost(const std::string& device_id);
  // A local copy of files and folders: the new clip's id, "" when nothing
  // was published now (an echo, a repeat, or a copy left to the end of the
  // debounce window, as for a text). A large clip (past
  // 64 MiB) is announced at once and hashed on a thread of its own; a file
  // that changed meanwhile withdraws it.
  Result<std::string> publish_files(const std::vector<std::filesystem::path>& paths) override;
  // Asks a remote files clip's source for its files over the LAN: once
  // while a fetch is out, not at all when its files are staged here, not
  // again within 5 s of the last of two or more failures. Success says
  // nothing about bytes having arrived.
  Status fetch(const std::string& clip_id) override;
  // Sharing switched off: nothing is served any more.
  void clear_served() { served_->clear(); }
  clipboard::ServedClips& served() override { return *served_; }
  // The devices a back-fill went to in their current reachability window.
  std::size_t backfilled_devices() { return backfill_.lock()->size(); }
  // Re-sends a history row's text to one device as a fresh clip.
  Status copy_entry_to_device(const std::string& key, const std::string& device_id) override;

  // Blocking: opens a wire to the device, runs `op` on it and keeps the
  // wire in the cache when `op` succeeded.
  using WireOp = std::function<boost::asio::awaitable<Status>(ClipWire&)>;
  Status with_wire(const std::string& device_id, const std::string& addr, WireOp op);
  boost::asio::awaitable<Result<ClipWire>> open(PeerAddr addr, std::string addr_text);

  // The answering handler of one inbound wire after its "clipboard-hello".
  boost::asio::awaitable<Status> serve_connection(ControlTransportHandle transport);
  // The receiver's seam; holds this service weakly.
  std::shared_ptr<sessions::ClipboardConnections> connections();

 private:
  boost::asio::awaitable<void> on_update(const ClipWire& wire, control::ClipboardUpdate update);
  boost::asio::awaitable<void> on_pull(const ClipWire& wire, const control::ClipboardPull& pull);
  void on_fetch(const ClipWire& wire, const control::ClipboardFetch& fetch);
  bool running() const { return running_.load(); }
  Status push(const LanTarget& target, const clipboard::ClipRecord& clip);
  static void run_backfill(std::weak_ptr<ClipboardSync> weak, LanTarget target, clipboard::ClipRecord clip);
  Status fail_files_publish(PnError error);
  static void run_manifest(std::weak_ptr<ClipboardSync> weak, std::string clip_id,
                           std::vector<sessions::OutgoingFile> files);
  static void serve_fetch(std::weak_ptr<ClipboardSync> weak, std::string clip_id, std::string peer);
  // A copy the debounce held back: the newest one, published when the
  // window ends.
  using HeldCopy = std::variant<std::string, std::vector<std::filesystem::path>>;
  // True when the copy passes the debounce now and `note` (the echo and
  // repeat check, under the debounce lock) takes it; a copy within the
  // window is held instead (the last held one wins) and published at its end.
  // `held` is the number of a held copy published at the window's end (0
  // for a fresh copy): a copy made after it was held makes it stale.
  bool pass_debounce(std::int64_t now, HeldCopy copy, std::string_view what, const std::function<bool()>& note,
                     std::uint64_t held = 0);
  static void publish_held(std::weak_ptr<ClipboardSync> weak, std::int64_t until_ms);
  Status publish_text_copy(const std::string& text, std::uint64_t held);
  Result<std::string> publish_files_copy(const std::vector<std::filesystem::path>& paths, std::uint64_t held);
  Status send_fetch(const std::string& source, const std::string& addr, const std::string& clip_id,
                    const std::string& own);

  const ClipboardSyncParts parts_;
  std::atomic<bool> running_{false};
  struct Debounce {
    std::int64_t last_publish_ms = 0;
    std::optional<HeldCopy> held;
    std::uint64_t copies = 0;      // fresh copies that reached the debounce
    std::uint64_t held_copy = 0;   // the number among them of `held`
    bool waiting = false;  // a thread waits for the window's end
  };
  Mutex<Debounce> debounce_{"clip debounce lock"};
  ClipWireCache wire_cache_{"clip wire cache lock"};
  // Shared with the serve threads, which hold the sync itself only weakly.
  const std::shared_ptr<clipboard::ServedClips> served_ = std::make_shared<clipboard::ServedClips>(parts_.clock);
  const std::shared_ptr<clipboard::ClipServeRegistry> serves_ = std::make_shared<clipboard::ClipServeRegistry>();
  // Device id -> the clip last back-filled to it in its current reachability window.
  Mutex<std::map<std::string, std::string>> backfill_{"clip backfill lock"};
};

}  // namespace pn::clipboard_sync
