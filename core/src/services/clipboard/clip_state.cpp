/*
 * Decides whether a local copy is new enough to publish, and keeps the pending and completed
 * tables of file clips within their limits. Times come in as arguments and no lock is taken, so
 * callers must supply one consistent clock and serialise access. Claiming a file marks its pending
 * clip, which then no longer expires and is spared by trimming until the hard cap is passed.
 */
#include "services/clipboard/clip_state.hpp"

#include <algorithm>
#include <limits>

#include "domain/crypto/encoding.hpp"

namespace pn::clipboard {

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Overflow can only go upwards when b is negative and downwards when it is positive, so b's sign
  // picks the limit.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::int64_t PendingClip::deadline_ms() const {
  const bool unhashed = std::any_of(files.begin(), files.end(), [](const FileMeta& f) {
    return std::all_of(f.sha256.begin(), f.sha256.end(), [](std::uint8_t b) { return b == 0; });
  });
  // One unhashed file is enough for the longer limit; an empty list gets the short one.
  return unhashed && !claimed ? kUnhashedFetchDeadlineMs : kFetchDeadlineMs;
}

// One received file or a claim stops expiry. The limit itself is still in time: with 30,000 ms, a
// fetch started at 1,000 expires at 31,001, not at 31,000.
bool PendingClip::is_expired(std::int64_t now_ms) const {
  return fetching && received.empty() && !claimed && sat_sub(now_ms, fetch_started_ms) > deadline_ms();
}

bool PendingClip::holds_file(std::string_view file_id_hex) const {
  if (received.contains(std::string(file_id_hex))) return true;
  return std::any_of(files.begin(), files.end(),
                     [&](const FileMeta& f) { return encoding::to_hex(f.file_id) == file_id_hex; });
}

bool ClipboardState::note_local_copy(const crypto::Digest32& digest, std::int64_t t_ms, std::string_view origin) {
  auto echoes = [&](const std::optional<EchoMark>& m) {
    return m && m->digest == digest && sat_sub(t_ms, m->at_ms) <= kEchoWindowMs;
  };
  // Returns before anything is marked, so a refused repeat does not extend the window: after a
  // copy at 0, one at 500,000 is refused and one at 600,001 is published.
  if (echoes(remote_echo) || echoes(local_echo)) return false;
  local_echo = EchoMark{digest, t_ms};
  ++local_copy_generation;
  current_ts_ms = t_ms;
  current_origin = std::string(origin);
  return true;
}

// The pointer leads into the map and is valid only until that entry is erased.
PendingClip* ClipboardState::find_clip(std::string_view clip_id) {
  if (auto it = pending.find(std::string(clip_id)); it != pending.end()) return &it->second;
  if (auto it = completed.find(std::string(clip_id)); it != completed.end()) return &it->second;
  return nullptr;
}

std::optional<std::string> ClipboardState::claim_file(std::string_view file_id_hex) {
  PendingClip* best = nullptr;
  const std::string* best_id = nullptr;
  for (auto& [id, clip] : pending) {
    if (!clip.holds_file(file_id_hex)) continue;
    // Equal times are settled by the greater id, so the choice does not depend on the order of
    // arrival.
    if (!best || clip.ts_ms > best->ts_ms || (clip.ts_ms == best->ts_ms && id > *best_id)) {
      best = &clip;
      best_id = &id;
    }
  }
  if (!best) return std::nullopt;
  best->claimed = true;
  return *best_id;
}

namespace {

// The oldest entry (by ts_ms, then the smaller id) among those `eligible` takes.
template <class Pred>
std::map<std::string, PendingClip>::iterator oldest(std::map<std::string, PendingClip>& table, std::string_view keep,
                                                    Pred eligible) {
  auto victim = table.end();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->first == keep || !eligible(it->second)) continue;
    if (victim == table.end() || it->second.ts_ms < victim->second.ts_ms) victim = it;  // ids ascend in the map
  }
  return victim;
}

}  // namespace

void ClipboardState::trim_pending(std::string_view keep) {
  while (pending.size() > kPendingSoftCap) {
    auto v = oldest(pending, keep, [](const PendingClip& c) { return !c.fetching && !c.claimed; });
    // With 17 busy entries one is evicted, and the loop then stops at 16; idle ones go until 8 are
    // left.
    if (v == pending.end() && pending.size() > kPendingHardCap)
      v = oldest(pending, keep, [](const PendingClip&) { return true; });
    if (v == pending.end()) return;
    pending.erase(v);
  }
}

void ClipboardState::trim_completed(std::string_view keep) {
  while (completed.size() > kPendingSoftCap) {
    auto v = oldest(completed, keep, [](const PendingClip&) { return true; });
    if (v == completed.end()) return;
    completed.erase(v);
  }
}

std::vector<std::string> ClipboardState::pending_ids() const {
  std::vector<std::string> out;
  for (const auto& [id, _] : pending) out.push_back(id);
  return out;
}

// The copy generation and the enabled flag are kept, so generation numbers are not reused after a
// clear.
void ClipboardState::clear_tables() {
  current_origin.reset();
  current_ts_ms = 0;
  remote_echo.reset();
  local_echo.reset();
  pending.clear();
  completed.clear();
}

}  // namespace pn::clipboard
