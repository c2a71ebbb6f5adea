#pragma once
// Small routines of the clipboard service: serve-history pruning, whether a
// peer knows a clip, the two manifest forms of an outgoing file clip, and the
// back-fill re-arm.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"

namespace pn::clipboard {

inline constexpr std::int64_t kShortServeWindowMs = 9'999;
inline constexpr std::int64_t kLongServeWindowMs = 1'799'999;
inline constexpr std::uint32_t kManifestBlockSize = 4'194'304;

// Keeps, in order, the events at most `max_age_ms` old at `now_ms`;
// `stamp(event)` is its Unix-millisecond time.
template <class Container, class Stamp>
void keep_recent(Container& events, std::int64_t now_ms, std::int64_t max_age_ms, Stamp stamp) {
  std::erase_if(events, [&](const auto& e) { return now_ms - static_cast<std::int64_t>(stamp(e)) > max_age_ms; });
}

// The two serve-history lists, pruned against one "now".
template <class Container, class Stamp>
void prune_serve_history(Container& short_list, Container& long_list, std::int64_t now_ms, Stamp stamp) {
  keep_recent(short_list, now_ms, kShortServeWindowMs, stamp);
  keep_recent(long_list, now_ms, kLongServeWindowMs, stamp);
}

// A peer's clip state knows a clip id when it is a key of the item map or the
// lowercase hex of one of the pending entries' 16-byte ids.
template <class Item>
bool knows_clip_id(const std::map<std::string, Item>& items, std::span<const Id16> pending_ids,
                   std::string_view clip_id) {
  if (items.contains(std::string(clip_id))) return true;
  return std::any_of(pending_ids.begin(), pending_ids.end(),
                     [&](const Id16& id) { return encoding::to_hex(id) == clip_id; });
}

struct ManifestEntry {
  std::string name;
  std::uint64_t size = 0;
  Id16 id{};
  std::uint32_t block_size = kManifestBlockSize;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// One entry per file, in order, without reading the files. The first failure
// ends the whole manifest: InvalidArgument "path has no file name", Io
// "stat: ...", InvalidArgument "path is a directory", InvalidArgument
// "empty file", Internal "csprng: ...".
Result<std::vector<ManifestEntry>> manifest_entries(std::span<const std::filesystem::path> paths,
                                                    crypto::RandomSource& random = crypto::os_random());

// Each file's full description (read and hashed) with the default block
// size; the first file that cannot be described ends the manifest with its
// error, and no later file is opened.
Result<std::vector<FileMeta>> hashed_manifest(std::span<const std::filesystem::path> paths,
                                              crypto::RandomSource& random = crypto::os_random());

// Forgets the clip last back-filled to a peer, so its next appearance
// back-fills again. A peer without an entry changes nothing.
void rearm_backfill(Mutex<std::map<std::string, std::string>>& backfill, std::string_view peer_device_id);

}  // namespace pn::clipboard
