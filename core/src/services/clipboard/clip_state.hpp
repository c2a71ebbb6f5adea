#pragma once
// The clipboard state: which remote clips are taken as the clipboard's
// contents, which local copies are echoes, and the received files clips
// waiting for (or done with) their files.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/record/stores.hpp"

namespace pn::clipboard {

inline constexpr std::int64_t kEchoWindowMs = 600'000;
inline constexpr std::int64_t kFetchDeadlineMs = 30'000;
inline constexpr std::int64_t kUnhashedFetchDeadlineMs = 1'800'000;
inline constexpr std::size_t kPendingSoftCap = 8;
inline constexpr std::size_t kPendingHardCap = 16;

struct EchoMark {
  crypto::Digest32 digest{};
  std::int64_t at_ms = 0;
};

struct PendingClip {
  bool fetching = false;
  std::int64_t fetch_started_ms = 0;
  std::optional<std::int64_t> last_failure_ms;
  std::string origin_device;
  std::vector<FileMeta> files;
  std::optional<std::vector<std::string>> rel_paths;
  std::int64_t ts_ms = 0;
  std::map<std::string, std::string> received;  // file id (32 hex) -> staged path
  std::uint64_t local_copy_generation = 0;
  std::uint32_t failures = 0;
  bool claimed = false;

  // 1,800,000 ms while a file's hash is unknown and nothing claimed it, else 30,000.
  std::int64_t deadline_ms() const;
  bool is_expired(std::int64_t now_ms) const;
  bool holds_file(std::string_view file_id_hex) const;
};

// a - b, saturating.
std::int64_t sat_sub(std::int64_t a, std::int64_t b);

struct ClipboardState {
  std::optional<EchoMark> remote_echo;
  std::optional<EchoMark> local_echo;
  std::int64_t current_ts_ms = 0;
  std::optional<std::string> current_origin;
  std::map<std::string, PendingClip> pending;
  std::map<std::string, PendingClip> completed;
  std::uint64_t local_copy_generation = 0;
  bool enabled = false;

  // True when the copy is to be published: not an echo of a remote clip
  // and not a repeat of the last published copy within 600,000 ms. Marks
  // it as published.
  bool note_local_copy(const crypto::Digest32& digest, std::int64_t t_ms, std::string_view origin);
  // The pending entry, else the completed one.
  PendingClip* find_clip(std::string_view clip_id);
  // The newest pending clip holding the file; marks it claimed.
  std::optional<std::string> claim_file(std::string_view file_id_hex);
  // Evicts past 8 entries (the oldest idle first; a busy one only past 16),
  // never `keep`.
  void trim_pending(std::string_view keep);
  void trim_completed(std::string_view keep);
  std::vector<std::string> pending_ids() const;
  void clear_tables();
};

}  // namespace pn::clipboard
