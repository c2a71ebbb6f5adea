#pragma once
// The source side of a paste: the files clips this device serves (the
// current one, and older ones while a fetch holds them), and the registry
// of serves in flight with its caps and re-serve throttle.
//
// Locks: "served clip lock" with its condition, "clip serve lock"; never
// nested.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/named_mutex.hpp"
#include "platform/clock/clock.hpp"
#include "services/sessions/sender/session.hpp"

namespace pn::clipboard {

inline constexpr std::int64_t kFetchHoldMs = 7'200'000;
inline constexpr std::int64_t kManifestWaitMs = 1'800'000;

struct ServedClip {
  std::string clip_id;
  // None while a large clip's manifest is being computed.
  std::optional<std::vector<sessions::OutgoingFile>> files;
  std::int64_t hold_until_ms = 0;  // monotonic
  std::uint64_t holds = 0;
};

class ServedClips {
 public:
  explicit ServedClips(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // Makes the clip the current one (an entry of the same id replaced whole).
  void publish(const std::string& clip_id, std::optional<std::vector<sessions::OutgoingFile>> files);
  void stand_down_current();
  // Sharing switched off: nothing is served any more.
  void clear();
  // A fetch accepted: one more hold, kept for 7,200 s. False when the clip
  // is not served.
  bool hold(std::string_view clip_id);
  void release(std::string_view clip_id);
  bool serves(std::string_view clip_id);
  std::optional<std::string> current();
  std::optional<ServedClip> get(std::string_view clip_id);
  // The local files of every clip still served (the current one, and older
  // ones a fetch holds); nothing when a clip's files are not known yet (its
  // manifest is being computed), so none may be taken for unneeded.
  std::optional<std::vector<std::filesystem::path>> file_paths();
  // A large clip's manifest: false when the clip is no longer served.
  bool install(std::string_view clip_id, std::vector<sessions::OutgoingFile> files);
  // A failed manifest: the entry goes; true when it was the current clip.
  bool withdraw(std::string_view clip_id);

  enum class Wait : std::uint8_t { Ready, Gone, GaveUp };
  struct Waited {
    Wait outcome = Wait::Gone;
    std::vector<sessions::OutgoingFile> files;
  };
  // The clip's files, waiting while its manifest runs until the monotonic
  // deadline.
  Waited wait_files(std::string_view clip_id, std::int64_t deadline_ms);

 private:
  void prune_locked();

  const std::shared_ptr<Clock> clock_;
  std::mutex mutex_;  // "served clip lock"
  std::condition_variable cv_;
  std::optional<std::string> current_;
  std::map<std::string, ServedClip, std::less<>> clips_;
};

inline constexpr std::size_t kMaxServesInFlight = 4;
inline constexpr std::size_t kMaxServesPerPeer = 2;
inline constexpr std::size_t kMaxRecentReserves = 2;
inline constexpr std::int64_t kInFlightMaxMs = 1'799'999;
inline constexpr std::int64_t kRecentMaxMs = 9'999;

class ClipServeRegistry {
 public:
  // Prunes, then records (peer, clip) in flight when no cap refuses it: 4 in
  // all, 2 per peer, this pair in flight, or this pair served twice in the
  // last 10 s.
  bool admit(const std::string& peer, const std::string& clip_id, std::int64_t now_ms);
  // The serve ended: from the in-flight list to the recent one.
  void finish(const std::string& peer, const std::string& clip_id, std::int64_t now_ms);

 private:
  struct Serve {
    std::string peer, clip_id;
    std::int64_t at_ms = 0;
  };
  struct Lists {
    std::vector<Serve> in_flight, recent;
  };
  Mutex<Lists> lists_{"clip serve lock"};
};

}  // namespace pn::clipboard
