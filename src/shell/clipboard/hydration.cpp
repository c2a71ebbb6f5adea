#include "shell/clipboard/hydration.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "clipboard/focus.hpp"
#include "clipboard/publish.hpp"
#include "domain/record/text.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/clock/clock.hpp"
#include "shell/clipboard/chunk_plan.hpp"
#include "shell/clipboard/held_clip.hpp"

namespace pn::desktop::clipboard {

namespace {

constexpr std::string_view kCancelled = "the copy was cancelled";
constexpr std::string_view kStopped = "the transfer stopped";
// How often a waiting eviction looks at the clock.
constexpr std::int64_t kEvictClockLookMs = 100;

void tell_held_clip(std::string_view clip_id) {
  std::shared_ptr<ClipFailureReporter> reporter;
  {
    auto held = held_clip().lock();
    if (held->has_value() && (*held)->clip_id == clip_id) reporter = (*held)->reporter;
  }
  if (reporter) reporter->report("clip-blocked");
}

}  // namespace

HydrationDeps default_hydration_deps(std::function<void(std::string_view)> evict) {
  HydrationDeps deps;
  deps.clock = pn::system_clock();
  deps.focus_allows = [] { return focus_allows_clipboard(pn::system_clock()->unix_now_ms()); };
  deps.clip_blocked = tell_held_clip;
  deps.evict = std::move(evict);
  deps.find_item = find_clip_item;
  return deps;
}

Hydrations::Hydrations(HydrationDeps deps) : deps_(std::move(deps)) {
  if (!deps_.find_item) deps_.find_item = find_clip_item;
}

void Hydrations::record_offer() {
  *offer_clock_.lock() = deps_.clock->monotonic_ms();
  blocked_notice_ms_.store(0);
}

int Hydrations::open(std::string_view identity, std::uint64_t handle) {
  if (identity.empty() || !pn::record::valid_utf8(identity)) return EIO;
  if (running_.fetch_add(1) > kMaxHydrations - 1) {
    running_.fetch_sub(1);
    pn::log::warn(log_targets::desktop_lib_clipboard_placeholders,
                  "cfapi: {} hydrations already running; refusing this one", kMaxHydrations);
    return EIO;
  }
  auto refuse = [&](int err) {
    running_.fetch_sub(1);
    return err;
  };
  const std::optional<std::int64_t> offer = *offer_clock_.lock();
  if (!offer) return refuse(EACCES);
  const std::int64_t now = deps_.clock->monotonic_ms();
  const std::int64_t elapsed = now > *offer ? now - *offer : 0;
  if (elapsed < kScannerWindowMs) {
    pn::log::debug(log_targets::desktop_lib_clipboard_placeholders,
                   "cfapi: hydration {} ms after our offer refused (< {} ms: a scanner, not a paste)", elapsed,
                   kScannerWindowMs);
    return refuse(EACCES);
  }
  if (!deps_.focus_allows()) {
    pn::log::info(log_targets::desktop_lib_clipboard_placeholders,
                  "cfapi: hydration refused: pellun has not been focused in the last {} ms (an indexer or AV scan "
                  "may be opening the placeholder)",
                  kFocusWindowMs);
    const auto at = static_cast<std::uint64_t>(elapsed);
    if (at >= blocked_notice_ms_.load()) {
      const std::uint64_t next = at > std::numeric_limits<std::uint64_t>::max() - kBlockedNoticeEveryMs
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : at + kBlockedNoticeEveryMs;
      blocked_notice_ms_.store(next);
      if (const auto found = deps_.find_item(identity); found && deps_.clip_blocked) deps_.clip_blocked(found->clip_id);
    }
    return refuse(EACCES);
  }
  auto found = deps_.find_item(identity);
  if (!found) {
    pn::log::debug(log_targets::desktop_lib_clipboard_placeholders, "cfapi: item {} is gone (superseded clip)",
                   identity);
    return refuse(EIO);
  }
  if (found->core.expired()) return refuse(EIO);
  auto jobs = jobs_.lock();
  jobs->insert_or_assign(handle, Job{std::move(*found), std::make_shared<ProgressClock>(*deps_.clock)});
  return 0;
}

std::optional<std::string> Hydrations::clip_of(std::uint64_t handle) {
  auto jobs = jobs_.lock();
  const auto it = jobs->find(handle);
  if (it == jobs->end()) return std::nullopt;
  return it->second.found.clip_id;
}

void Hydrations::report(const Job& job, std::string_view phase, std::uint64_t bytes,
                        std::optional<std::string> error) {
  emit_paste_progress({job.found.clip_id, job.found.item.announced_path, std::string(phase), job.found.item.size,
                       std::min(bytes, job.found.item.size), std::move(error)});
}

void Hydrations::finish(std::uint64_t handle, Outcome outcome, std::uint64_t bytes) {
  Job copy;
  {
    auto jobs = jobs_.lock();
    const auto it = jobs->find(handle);
    if (it == jobs->end() || it->second.finished) return;
    it->second.finished = true;
    it->second.outcome = outcome;
    copy = it->second;
  }
  switch (outcome) {
    case Outcome::Cancelled: report(copy, "failed", bytes, std::string(kCancelled)); break;
    case Outcome::Failed: report(copy, "failed", bytes, std::string(kStopped)); break;
    case Outcome::Success: report(copy, "done", bytes); break;
  }
}

std::int64_t Hydrations::fail_read(std::uint64_t handle, int err, Outcome outcome, std::uint64_t bytes) {
  finish(handle, outcome, bytes);
  return -err;
}

std::int64_t Hydrations::read(std::uint64_t handle, std::uint64_t offset, std::span<std::uint8_t> buf) {
  Job job;
  bool first = false;
  {
    auto jobs = jobs_.lock();
    const auto it = jobs->find(handle);
    if (it == jobs->end()) return -EIO;
    if (it->second.finished && it->second.outcome != Outcome::Success)
      return it->second.outcome == Outcome::Cancelled ? -EINTR : -EIO;
    first = !it->second.started;
    it->second.started = true;
    job = it->second;
  }
  const auto& item = job.found.item;
  if (cancelled(handle)) {
    pn::log::debug(log_targets::desktop_lib_clipboard_placeholders, "cfapi: hydration of {} cancelled", item.name);
    return fail_read(handle, EINTR, Outcome::Cancelled, job.reached);
  }
  auto core = job.found.core.lock();
  if (!core) return fail_read(handle, EIO, Outcome::Failed, job.reached);
  if (first) {
    report(job, "started", offset);
    if (auto fetched = core->clipboard_fetch(job.found.clip_id); !fetched) {
      pn::log::warn(log_targets::desktop_lib_clipboard_placeholders, "cfapi: clip {} could not be fetched ({})",
                    job.found.clip_id, fetched.error().display());
      return fail_read(handle, EIO, Outcome::Failed, 0);
    }
  }
  if (offset >= item.size || buf.empty()) {
    if (offset >= item.size) finish(handle, Outcome::Success, item.size);
    return 0;
  }

  const std::uint64_t end = offset + std::min<std::uint64_t>(buf.size(), item.size - offset);
  std::uint64_t done = 0;
  for (const Chunk& chunk : plan_chunks(item.size, offset, buf.size())) {
    if (chunk.pos >= end) break;
    if (cancelled(handle)) {
      pn::log::debug(log_targets::desktop_lib_clipboard_placeholders, "cfapi: hydration of {} cancelled", item.name);
      return fail_read(handle, EINTR, Outcome::Cancelled, offset + done);
    }
    const std::uint64_t n = std::min(chunk.len, end - chunk.pos);
    std::uint64_t got = 0;
    while (got < n) {
      auto r = core->read_at(job.found.clip_id, item.announced_path, chunk.pos + got,
                             buf.subspan(static_cast<std::size_t>(chunk.pos - offset + got),
                                         static_cast<std::size_t>(n - got)));
      if (!r) {
        pn::log::warn(log_targets::desktop_lib_clipboard_placeholders, "cfapi: read of {} failed ({})",
                      pn::record::debug_quote(item.announced_path), r.error().display());
        return fail_read(handle, EIO, Outcome::Failed, offset + done);
      }
      if (*r == 0) break;
      got += *r;
    }
    if (got < n) {
      pn::log::warn(log_targets::desktop_lib_clipboard_placeholders, "cfapi: {} ended at {} of {} bytes",
                    pn::record::debug_quote(item.announced_path), chunk.pos + got, item.size);
      return fail_read(handle, EIO, Outcome::Failed, offset + done);
    }
    done += n;
    {
      auto jobs = jobs_.lock();
      if (const auto it = jobs->find(handle); it != jobs->end())
        it->second.reached = std::max(it->second.reached, offset + done);
    }
    if (offset + done < item.size && job.clock->due()) report(job, "progress", offset + done);
  }
  if (offset + done >= item.size) finish(handle, Outcome::Success, item.size);
  return static_cast<std::int64_t>(done);
}

void Hydrations::interrupted(std::uint64_t handle) {
  {
    auto cancels = cancels_.lock();
    while (cancels->size() >= kMaxCancels) cancels->pop_front();
    cancels->push_back(handle);
  }
  std::uint64_t reached = 0;
  std::string name;
  {
    auto jobs = jobs_.lock();
    const auto it = jobs->find(handle);
    if (it == jobs->end()) return;
    reached = it->second.reached;
    name = it->second.found.item.name;
  }
  pn::log::debug(log_targets::desktop_lib_clipboard_placeholders, "cfapi: hydration of {} cancelled", name);
  finish(handle, Outcome::Cancelled, reached);
}

void Hydrations::release(std::uint64_t handle) {
  std::optional<Job> job;
  {
    auto jobs = jobs_.lock();
    const auto it = jobs->find(handle);
    if (it != jobs->end()) job = it->second;
  }
  if (!job) return;  // refused at open: nothing was counted for it
  if (job->started && !job->finished) {
    finish(handle, Outcome::Cancelled, job->reached);
  }
  jobs_.lock()->erase(handle);
  forget_cancel(handle);
  if (job->started) schedule_evict(job->found.item.identity);
  running_.fetch_sub(1);
}

bool Hydrations::cancelled(std::uint64_t handle) {
  auto cancels = cancels_.lock();
  return std::find(cancels->begin(), cancels->end(), handle) != cancels->end();
}

void Hydrations::forget_cancel(std::uint64_t handle) {
  auto cancels = cancels_.lock();
  std::erase(*cancels, handle);
}

void Hydrations::schedule_evict(const std::string& identity) {
  if (!deps_.evict) return;
  if (std::lock_guard lock(evict_waits_->mutex); evict_waits_->stopped) return;
  const std::int64_t due = deps_.clock->monotonic_ms() + deps_.evict_delay.count();
  spawn_worker("pn-cfapi-evict", [clock = deps_.clock, evict = deps_.evict, due, identity, waits = evict_waits_] {
    // A stop wakes the wait at once; the clock (a test's may be virtual) is
    // looked at again at least every kEvictClockLookMs.
    std::unique_lock lock(waits->mutex);
    for (;;) {
      if (waits->stopped) return;
      const std::int64_t left = due - clock->monotonic_ms();
      if (left <= 0) break;
      waits->changed.wait_for(lock, std::chrono::milliseconds(std::min<std::int64_t>(left, kEvictClockLookMs)));
    }
    lock.unlock();
    evict(identity);
  });
}

void Hydrations::stop_evictions() {
  {
    std::lock_guard lock(evict_waits_->mutex);
    evict_waits_->stopped = true;
  }
  evict_waits_->changed.notify_all();
}

}  // namespace pn::desktop::clipboard
