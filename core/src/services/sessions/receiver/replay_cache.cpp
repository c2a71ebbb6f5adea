/*
 * Remembers ids for a sliding time window, with the hello keys admitted under each. Methods that
 * judge or stamp an id read the clock, take the one lock and work on the map under it. New entries
 * come only from `insert`, which also enforces the capacity. Expired entries are not swept by a
 * timer: they count as absent and stay until replaced, forgotten or pushed out.
 */
#include "services/sessions/receiver/replay_cache.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"

namespace pn::sessions {

namespace {

// A stamp from the future is age 0.
std::int64_t age(std::int64_t now, std::int64_t stamp) { return std::max<std::int64_t>(0, now - stamp); }

}  // namespace

// A known id is restamped but keeps its hello keys, so callers starting a new window clear them
// first. At 4096 entries the expired ones go, and if none had expired, the oldest one does. The
// returned reference is valid only under the caller's lock.
ReplayCache::Entry& ReplayCache::insert(std::map<Id, Entry>& map, const Id& id, std::int64_t now) {
  if (auto it = map.find(id); it != map.end()) {
    it->second.stamp = now;
    return it->second;
  }
  if (map.size() >= kReplayCapacity) {
    std::erase_if(map, [now](const auto& e) { return age(now, e.second.stamp) >= kReplayWindowMs; });
    if (map.size() >= kReplayCapacity) {
      auto oldest = std::min_element(map.begin(), map.end(),
                                     [](const auto& a, const auto& b) { return a.second.stamp < b.second.stamp; });
      map.erase(oldest);
    }
  }
  return map.emplace(id, Entry{now, {}}).first->second;
}

ReplayCache::HelloKey ReplayCache::hello_key(std::string_view eph_pub) {
  // Only a decoded length of exactly 32 bytes is used as it is; other text is hashed to the same
  // width.
  if (auto raw = encoding::base64url_decode(eph_pub); raw && raw->size() == 32) {
    HelloKey key{};
    std::copy(raw->begin(), raw->end(), key.begin());
    return key;
  }
  return crypto::sha256(crypto::as_bytes(eph_pub));
}

bool ReplayCache::remember(const Id& id) {
  const std::int64_t now = clock_->unix_now_ms();
  auto map = stamps_.lock();
  // At an age of 299,999 ms the id is still refused, at 300,000 ms it is taken again.
  if (auto it = map->find(id); it != map->end() && age(now, it->second.stamp) < kReplayWindowMs) return false;
  if (auto it = map->find(id); it != map->end()) it->second.hellos.clear();
  insert(*map, id, now);
  return true;
}

bool ReplayCache::seen_recently(const Id& id) {
  const std::int64_t now = clock_->unix_now_ms();
  auto map = stamps_.lock();
  auto it = map->find(id);
  return it != map->end() && age(now, it->second.stamp) < kReplayWindowMs;
}

bool ReplayCache::seen_hello(const Id& id, const HelloKey& key) {
  const std::int64_t now = clock_->unix_now_ms();
  auto map = stamps_.lock();
  auto it = map->find(id);
  if (it == map->end() || age(now, it->second.stamp) >= kReplayWindowMs) return false;
  const auto& hellos = it->second.hellos;
  return std::find(hellos.begin(), hellos.end(), key) != hellos.end();
}

HelloAdmit ReplayCache::remember_hello(const Id& id, const HelloKey& key) {
  const std::int64_t now = clock_->unix_now_ms();
  auto map = stamps_.lock();
  auto it = map->find(id);
  const bool live = it != map->end() && age(now, it->second.stamp) < kReplayWindowMs;
  if (live) {
    auto& hellos = it->second.hellos;
    // An empty list means `remember` or `record` stored the id, which admits no retry.
    if (hellos.empty() || std::find(hellos.begin(), hellos.end(), key) != hellos.end()) return HelloAdmit::Replay;
    if (hellos.size() >= kHelloKeysPerId) hellos.erase(hellos.begin());
    hellos.push_back(key);
    // Each retry restarts the window for the id and all its keys.
    it->second.stamp = now;
    return HelloAdmit::Retry;
  }
  if (it != map->end()) it->second.hellos.clear();
  insert(*map, id, now).hellos.push_back(key);
  return HelloAdmit::Fresh;
}

// Stamps unconditionally; hello keys already held under the id stay.
void ReplayCache::record(const Id& id) {
  const std::int64_t now = clock_->unix_now_ms();
  auto map = stamps_.lock();
  insert(*map, id, now);
}

void ReplayCache::forget(const Id& id) { stamps_.lock()->erase(id); }

// Counts expired entries too.
std::size_t ReplayCache::size() { return stamps_.lock()->size(); }

}  // namespace pn::sessions
