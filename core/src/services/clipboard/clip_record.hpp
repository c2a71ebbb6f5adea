#pragma once
// A clip: one copied text or set of files of one of the account's devices,
// its content digest, and the newest-first history of the last 50 clips with
// the latest-clip order.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/clipboard_error.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/record/stores.hpp"

namespace pn::clipboard {

enum class ClipKind : std::uint8_t { Text = 0, Files = 1 };

// "text" or "files".
std::string_view kind_tag(ClipKind kind);

inline constexpr std::size_t kHistoryCap = 50;
inline constexpr std::size_t kPreviewChars = 240;
inline constexpr std::size_t kMaxTextBytes = 65'536;

struct ClipRecord {
  std::string clip_id;        // 32 lowercase hex
  std::string origin_device;  // 64 lowercase hex
  std::optional<std::string> text;
  std::optional<std::vector<FileMeta>> files;  // an all-zero sha256: not hashed yet at the origin
  std::optional<std::vector<std::string>> rel_paths;
  std::int64_t ts_ms = 0;
  ClipKind kind = ClipKind::Text;

  // A text clip with a fresh id; Csprng when the random source fails.
  static std::expected<ClipRecord, ClipboardError> new_text(std::string origin_device, std::string text,
                                                            std::int64_t ts_ms,
                                                            crypto::RandomSource& random = crypto::os_random());
  friend bool operator==(const ClipRecord&, const ClipRecord&) = default;
};

// A fresh clip id: 16 random bytes as 32 lowercase hex.
std::expected<std::string, ClipboardError> new_clip_id(crypto::RandomSource& random = crypto::os_random());

// SHA-256 over the kind tag, then the text (u64 BE length and bytes), then
// each file's name (u64 BE length and bytes) and size (u64 BE). The same
// content gives the same digest on every device.
crypto::Digest32 content_digest(ClipKind kind, const std::string* text, const std::vector<FileMeta>* files);
crypto::Digest32 content_digest(const ClipRecord& clip);
// What tells this device's own copies of files apart: the content digest
// of the names and sizes, then each file's modification time (nanoseconds),
// so a file edited in place and copied again is no repeat.
crypto::Digest32 local_files_digest(const std::vector<FileMeta>& files, const std::vector<std::int64_t>& modified_ns);

// Whether clip (ts, origin) a is newer than b: a greater time, or the same
// time and a byte-wise greater origin.
bool newer_than(std::int64_t a_ts, std::string_view a_origin, std::int64_t b_ts, std::string_view b_origin);

// The first `max_chars` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max_chars);

struct ClipHistoryEntry {
  std::string key;
  std::string preview;
  std::string origin_device;
  std::optional<std::string> text;
  std::uint64_t bytes = 0;
  std::int64_t ts_ms = 0;
  std::uint32_t file_count = 0;
  ClipKind kind = ClipKind::Text;
  bool origin_local = false;
  bool pinned = false;
  friend bool operator==(const ClipHistoryEntry&, const ClipHistoryEntry&) = default;
};

ClipHistoryEntry history_row(const ClipRecord& clip, bool origin_local);

// Newest first, at most 50 rows.
class ClipHistory {
 public:
  // Replaces the row of the same key in place (keeping its pin), else puts
  // the row first, evicting the oldest unpinned row past the cap (the oldest
  // row when every older row is pinned).
  void record(ClipHistoryEntry row);
  // False when no row holds the key.
  bool set_pinned(std::string_view key, bool pinned);
  bool remove(std::string_view key);
  std::optional<std::string> text_of(std::string_view key) const;
  void clear() { rows_.clear(); }
  const std::vector<ClipHistoryEntry>& rows() const { return rows_; }

 private:
  std::vector<ClipHistoryEntry> rows_;
};

// The page's listing: one object per row, newest first.
nlohmann::ordered_json history_json(const std::vector<ClipHistoryEntry>& rows);

}  // namespace pn::clipboard
