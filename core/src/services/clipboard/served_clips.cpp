#include "services/clipboard/served_clips.hpp"

#include <algorithm>
#include <chrono>

#include "services/clipboard/clip_state.hpp"

namespace pn::clipboard {

void ServedClips::prune_locked() {
  const std::int64_t now = clock_->monotonic_ms();
  std::erase_if(clips_, [&](const auto& kv) {
    if (current_ && kv.first == *current_) return false;
    return !(kv.second.holds > 0 && now < kv.second.hold_until_ms);
  });
}

void ServedClips::publish(const std::string& clip_id, std::optional<std::vector<sessions::OutgoingFile>> files) {
  {
    std::lock_guard lock(mutex_);
    current_ = clip_id;
    clips_[clip_id] = ServedClip{clip_id, std::move(files), clock_->monotonic_ms(), 0};
    prune_locked();
  }
  cv_.notify_all();
}

void ServedClips::stand_down_current() {
  {
    std::lock_guard lock(mutex_);
    current_.reset();
    prune_locked();
  }
  cv_.notify_all();
}

void ServedClips::clear() {
  {
    std::lock_guard lock(mutex_);
    current_.reset();
    clips_.clear();
  }
  cv_.notify_all();
}

std::optional<std::vector<std::filesystem::path>> ServedClips::file_paths() {
  std::lock_guard lock(mutex_);
  prune_locked();
  std::vector<std::filesystem::path> out;
  for (const auto& [id, clip] : clips_) {
    if (!clip.files) return std::nullopt;
    for (const auto& f : *clip.files) out.push_back(f.path);
  }
  return out;
}

bool ServedClips::hold(std::string_view clip_id) {
  std::lock_guard lock(mutex_);
  auto it = clips_.find(clip_id);
  if (it == clips_.end()) return false;
  ++it->second.holds;
  it->second.hold_until_ms = clock_->monotonic_ms() + kFetchHoldMs;
  return true;
}

void ServedClips::release(std::string_view clip_id) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = clips_.find(clip_id); it != clips_.end() && it->second.holds > 0) --it->second.holds;
    prune_locked();
  }
  cv_.notify_all();
}

bool ServedClips::serves(std::string_view clip_id) {
  std::lock_guard lock(mutex_);
  return clips_.contains(clip_id);
}

std::optional<std::string> ServedClips::current() {
  std::lock_guard lock(mutex_);
  return current_;
}

std::optional<ServedClip> ServedClips::get(std::string_view clip_id) {
  std::lock_guard lock(mutex_);
  auto it = clips_.find(clip_id);
  if (it == clips_.end()) return std::nullopt;
  return it->second;
}

bool ServedClips::install(std::string_view clip_id, std::vector<sessions::OutgoingFile> files) {
  bool installed = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = clips_.find(clip_id); it != clips_.end()) {
      it->second.files = std::move(files);
      installed = true;
    }
  }
  cv_.notify_all();
  return installed;
}

bool ServedClips::withdraw(std::string_view clip_id) {
  bool was_current = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = clips_.find(clip_id); it != clips_.end()) clips_.erase(it);
    if (current_ && *current_ == clip_id) {
      current_.reset();
      was_current = true;
    }
  }
  cv_.notify_all();
  return was_current;
}

ServedClips::Waited ServedClips::wait_files(std::string_view clip_id, std::int64_t deadline_ms) {
  std::unique_lock lock(mutex_);
  while (true) {
    auto it = clips_.find(clip_id);
    if (it == clips_.end()) return {Wait::Gone, {}};
    if (it->second.files) return {Wait::Ready, *it->second.files};
    const std::int64_t left = deadline_ms - clock_->monotonic_ms();
    if (left <= 0) return {Wait::GaveUp, {}};
    cv_.wait_for(lock, std::chrono::milliseconds(std::min<std::int64_t>(left, 1'000)));
  }
}

bool ClipServeRegistry::admit(const std::string& peer, const std::string& clip_id, std::int64_t now_ms) {
  auto l = lists_.lock();
  std::erase_if(l->in_flight, [&](const Serve& s) { return sat_sub(now_ms, s.at_ms) > kInFlightMaxMs; });
  std::erase_if(l->recent, [&](const Serve& s) { return sat_sub(now_ms, s.at_ms) > kRecentMaxMs; });
  const auto of_peer = std::count_if(l->in_flight.begin(), l->in_flight.end(), [&](const Serve& s) { return s.peer == peer; });
  const bool this_one = std::any_of(l->in_flight.begin(), l->in_flight.end(),
                                    [&](const Serve& s) { return s.peer == peer && s.clip_id == clip_id; });
  const auto again = std::count_if(l->recent.begin(), l->recent.end(),
                                   [&](const Serve& s) { return s.peer == peer && s.clip_id == clip_id; });
  if (l->in_flight.size() >= kMaxServesInFlight || static_cast<std::size_t>(of_peer) >= kMaxServesPerPeer || this_one ||
      static_cast<std::size_t>(again) >= kMaxRecentReserves)
    return false;
  l->in_flight.push_back({peer, clip_id, now_ms});
  return true;
}

void ClipServeRegistry::finish(const std::string& peer, const std::string& clip_id, std::int64_t now_ms) {
  auto l = lists_.lock();
  auto it = std::find_if(l->in_flight.begin(), l->in_flight.end(),
                         [&](const Serve& s) { return s.peer == peer && s.clip_id == clip_id; });
  if (it != l->in_flight.end()) l->in_flight.erase(it);
  l->recent.push_back({peer, clip_id, now_ms});
}

}  // namespace pn::clipboard
