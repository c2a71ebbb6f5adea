#include "services/sessions/receiver/replay_cache.hpp"

#include <algorithm>

namespace pn::sessions {

namespace {

// A stamp from the future is age 0.
std::int64_t age(std::int64_t now, std::int64_t stamp) { return std::max<std::int64_t>(0, now - stamp); }

}  // namespace

void ReplayCache::insert(std::map<Id, std::int64_t>& map, const Id& id, std::int64_t now) {
  if (auto it = map.find(id); it != map.end()) {
    it->second = now;
    return;
  }
  if (map.size() >= kReplayCapacity) {
    std::erase_if(map, [now](const auto& e) { return age(now, e.second) >= kReplayWindowMs; });
    if (map.size() >= kReplayCapacity) {
      auto oldest = std::min_element(map.begin(), map.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      map.erase(oldest);
    }
  }
  map.emplace(id, now);
}

bool ReplayCache::remember(const Id& id) {
  const std::int64_t now = clock_->unix_now_ms();
  auto map = stamps_.lock();
  if (auto it = map->find(id); it != map->end() && age(now, it->second) < kReplayWindowMs) return false;
  insert(*map, id, now);
  return true;
}

bool ReplayCache::seen_recently(const Id& id) {
  const std::int64_t now = clock_->unix_now_ms();
  auto map = stamps_.lock();
  auto it = map->find(id);
  return it != map->end() && age(now, it->second) < kReplayWindowMs;
}

void ReplayCache::record(const Id& id) {
  const std::int64_t now = clock_->unix_now_ms();
  auto map = stamps_.lock();
  insert(*map, id, now);
}

void ReplayCache::forget(const Id& id) { stamps_.lock()->erase(id); }

std::size_t ReplayCache::size() { return stamps_.lock()->size(); }

}  // namespace pn::sessions
