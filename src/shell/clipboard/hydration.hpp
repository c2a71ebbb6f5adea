#pragma once
// Reads of placeholder files, judged and served. An open less than 1500 ms
// after the placeholder offer is taken for a scanner and refused, so is one
// while the focus rule fails (telling the held clip "clip-blocked" at most
// every 2000 ms of offer time), and at most 32 opens are served at once.
// The copy starts at the first read: the bytes come from the clip streams
// chunk by chunk, progress goes to the paste progress sink, and a close
// before the end, or an interrupted read, is "the copy was cancelled". Some
// time after a copy ended the file's cached pages are dropped, so the next
// paste streams again; those waits end at once, dropping nothing, when the
// process stops the evictions on its way out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/named_mutex.hpp"
#include "shell/clipboard/clip_items.hpp"
#include "shell/clipboard/paste_progress_sink.hpp"
#include "shell/clipboard/placeholder_reads.hpp"

namespace pn {
class Clock;
}

namespace pn::desktop::clipboard {

inline constexpr std::int64_t kScannerWindowMs = 1500;
inline constexpr std::int64_t kBlockedNoticeEveryMs = 2000;
inline constexpr std::uint64_t kMaxHydrations = 32;
inline constexpr std::size_t kMaxCancels = 256;

struct HydrationDeps {
  std::shared_ptr<pn::Clock> clock;
  // The focus rule now.
  std::function<bool()> focus_allows;
  // Tells the held clip, when it is this clip, that a read was blocked.
  std::function<void(std::string_view clip_id)> clip_blocked;
  // Drops the cached pages of the item with this identity.
  std::function<void(std::string_view identity)> evict;
  std::chrono::milliseconds evict_delay{20'000};
  std::function<std::optional<FoundItem>(std::string_view identity)> find_item;
};

// The process's deps: the system clock, the focus rule, the held clip.
HydrationDeps default_hydration_deps(std::function<void(std::string_view)> evict);

class Hydrations final : public PlaceholderReads {
 public:
  explicit Hydrations(HydrationDeps deps);

  // A placeholder offer was placed on the clipboard now.
  void record_offer();

  int open(std::string_view identity, std::uint64_t handle) override;
  std::optional<std::string> clip_of(std::uint64_t handle) override;
  std::int64_t read(std::uint64_t handle, std::uint64_t offset, std::span<std::uint8_t> buf) override;
  void interrupted(std::uint64_t handle) override;
  void release(std::uint64_t handle) override;

  std::uint64_t running() const { return running_.load(); }

  // Ends the waits for evictions at once, without evicting, and schedules
  // none from now on: the process is ending, no next paste will read the
  // pages, and its exit must not wait out the eviction delay.
  void stop_evictions();

 private:
  enum class Outcome { Success, Cancelled, Failed };
  struct Job {
    FoundItem found;
    std::shared_ptr<ProgressClock> clock;
    bool started = false;
    bool finished = false;
    Outcome outcome = Outcome::Success;
    std::uint64_t reached = 0;  // the end of the bytes served so far
  };

  bool cancelled(std::uint64_t handle);
  void forget_cancel(std::uint64_t handle);
  void report(const Job& job, std::string_view phase, std::uint64_t bytes, std::optional<std::string> error = {});
  // The last record of a copy, once per handle.
  void finish(std::uint64_t handle, Outcome outcome, std::uint64_t bytes);
  void schedule_evict(const std::string& identity);
  std::int64_t fail_read(std::uint64_t handle, int err, Outcome outcome, std::uint64_t bytes);

  // The evictions' waits, ended together by stop_evictions().
  struct EvictWaits {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
  };

  HydrationDeps deps_;
  std::shared_ptr<EvictWaits> evict_waits_ = std::make_shared<EvictWaits>();
  std::atomic<std::uint64_t> running_{0};
  std::atomic<std::uint64_t> blocked_notice_ms_{0};
  pn::Mutex<std::optional<std::int64_t>> offer_clock_{"cfapi offer clock"};
  pn::Mutex<std::deque<std::uint64_t>> cancels_{"cfapi cancels"};
  pn::Mutex<std::map<std::uint64_t, Job>> jobs_{"cfapi jobs"};
};

}  // namespace pn::desktop::clipboard
