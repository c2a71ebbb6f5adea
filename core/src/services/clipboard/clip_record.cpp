/*
 * Builds clips, gives them identities and keeps the list of recent ones. A clip has a random id
 * that names it and a content digest that depends on what it holds; history_row condenses it into
 * a row, and ClipHistory stores rows by key, newest insertion first, up to kHistoryCap.
 * history_json presents those rows without their full text, which text_of returns for a single
 * key.
 */
#include "services/clipboard/clip_record.hpp"

#include <algorithm>
#include <limits>

#include "domain/crypto/encoding.hpp"

namespace pn::clipboard {

std::string_view kind_tag(ClipKind kind) { return kind == ClipKind::Files ? "files" : "text"; }

std::expected<std::string, ClipboardError> new_clip_id(crypto::RandomSource& random) {
  // 16 random bytes give an id of 32 hex digits. If the random source fails, no clip is made.
  auto id = crypto::random_array<16>(random);
  if (!id) return std::unexpected(ClipboardError::of(ClipboardError::Kind::Csprng, id.error()));
  return encoding::to_hex(*id);
}

std::expected<ClipRecord, ClipboardError> ClipRecord::new_text(std::string origin_device, std::string text,
                                                               std::int64_t ts_ms, crypto::RandomSource& random) {
  auto id = new_clip_id(random);
  if (!id) return std::unexpected(id.error());
  ClipRecord c;
  c.clip_id = std::move(*id);
  c.origin_device = std::move(origin_device);
  c.text = std::move(text);
  c.ts_ms = ts_ms;
  c.kind = ClipKind::Text;
  return c;
}

namespace {
void put_u64(crypto::Sha256& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  // Most significant byte first, so the digest does not depend on the machine's byte order: 258
  // becomes six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  h.update(b);
}
}  // namespace

// Covers kind and content but not id, origin or time, so the same content copied twice has the
// same digest. Each string is preceded by its length; otherwise differently split data could run
// together into the same bytes. A null text adds nothing, while an empty one adds its length of 0.
crypto::Digest32 content_digest(ClipKind kind, const std::string* text, const std::vector<FileMeta>* files) {
  crypto::Sha256 h;
  h.update(crypto::as_bytes(kind_tag(kind)));
  if (text) {
    put_u64(h, text->size());
    h.update(crypto::as_bytes(*text));
  }
  if (files) {
    for (const auto& f : *files) {
      put_u64(h, f.file_name.size());
      h.update(crypto::as_bytes(f.file_name));
      put_u64(h, f.size);
    }
  }
  return h.finish();
}

// Adds modification times to the digest of names and sizes, so a file edited without changing its
// size still gives a new digest once its time moves. The order of the times counts.
crypto::Digest32 local_files_digest(const std::vector<FileMeta>& files, const std::vector<std::int64_t>& modified_ns) {
  const auto names = content_digest(ClipKind::Files, nullptr, &files);
  crypto::Sha256 h;
  h.update(names);
  for (const auto t : modified_ns) put_u64(h, static_cast<std::uint64_t>(t));
  return h.finish();
}

crypto::Digest32 content_digest(const ClipRecord& clip) {
  if (clip.kind == ClipKind::Files) return content_digest(clip.kind, nullptr, clip.files ? &*clip.files : nullptr);
  return content_digest(clip.kind, clip.text ? &*clip.text : nullptr, nullptr);
}

// A strict order: with equal times "ab" is newer than "a", and a clip is never newer than one with
// the same time and origin.
bool newer_than(std::int64_t a_ts, std::string_view a_origin, std::int64_t b_ts, std::string_view b_origin) {
  if (a_ts != b_ts) return a_ts > b_ts;
  return a_origin > b_origin;  // byte-wise; a proper prefix is smaller
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < max_chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of a UTF-8 sequence, so no valid character is cut in half:
    // two characters of "aé€" are 1 + 2 = 3 bytes. A stray continuation byte counts as one
    // character.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off at the end of the text must not carry the index past it.
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

ClipHistoryEntry history_row(const ClipRecord& clip, bool origin_local) {
  ClipHistoryEntry row;
  row.key = clip.clip_id;
  row.origin_device = clip.origin_device;
  row.ts_ms = clip.ts_ms;
  row.kind = clip.kind;
  row.origin_local = origin_local;
  if (clip.kind == ClipKind::Text) {
    std::string text = clip.text.value_or("");
    row.preview = first_chars(text, kPreviewChars);
    row.bytes = text.size();
    // Moved last, because the preview and the byte count are read from the string first.
    row.text = std::move(text);
  } else {
    std::string names;
    std::uint64_t total = 0;
    if (clip.files) {
      for (std::size_t i = 0; i < clip.files->size(); ++i) {
        const auto& f = (*clip.files)[i];
        if (i) names += ", ";
        names += f.file_name;
        // The total stops at the largest value instead of wrapping, as file sizes could add up to
        // more than 64 bits hold.
        total = f.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                           : total + f.size;
      }
      row.file_count = static_cast<std::uint32_t>(clip.files->size());
    }
    row.preview = first_chars(names, kPreviewChars);
    row.bytes = total;
  }
  return row;
}

void ClipHistory::record(ClipHistoryEntry row) {
  auto same = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.key == row.key; });
  if (same != rows_.end()) {
    // The pin belongs to the history and not to the incoming row, so it is carried over before the
    // overwrite. The row also keeps its place in the list.
    row.pinned = same->pinned;
    *same = std::move(row);
    return;
  }
  if (rows_.size() >= kHistoryCap) {
    // From the oldest towards the second: the first unpinned row goes.
    std::size_t victim = rows_.size() - 1;
    // Searches from the oldest row and never considers the newest. If the last row is pinned and
    // the one before it is not, that one goes; if all rows from the second on are pinned, the
    // oldest goes despite its pin, so the cap holds.
    for (std::size_t i = rows_.size() - 1; i >= 1; --i) {
      if (!rows_[i].pinned) {
        victim = i;
        break;
      }
      if (i == 1) break;
    }
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(victim));
  }
  rows_.insert(rows_.begin(), std::move(row));
}

bool ClipHistory::set_pinned(std::string_view key, bool pinned) {
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.key == key; });
  if (it == rows_.end()) return false;
  it->pinned = pinned;
  return true;
}

// Removes a pinned row as well; false means that the key was not there.
bool ClipHistory::remove(std::string_view key) { return std::erase_if(rows_, [&](const auto& r) { return r.key == key; }) > 0; }

std::optional<std::string> ClipHistory::text_of(std::string_view key) const {
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.key == key; });
  if (it == rows_.end()) return std::nullopt;
  return it->text;
}

nlohmann::ordered_json history_json(const std::vector<ClipHistoryEntry>& rows) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json o;
    o["key"] = r.key;
    o["kind"] = kind_tag(r.kind);
    o["preview"] = r.preview;
    o["bytes"] = r.bytes;
    o["file_count"] = r.file_count;
    o["ts_ms"] = r.ts_ms;
    o["origin_device"] = r.origin_device;
    o["origin_local"] = r.origin_local;
    o["pinned"] = r.pinned;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace pn::clipboard
