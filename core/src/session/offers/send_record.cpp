/*
 * Turns the end of a send into one history record, and later stamps that record when the recipient
 * reports it seen. Both writers pass the store a callback that edits the records and returns
 * whether it altered them, and they call the `changed` notice only after a write that succeeded.
 * The record is built before the store is entered, so the name lookups run outside its callback.
 */
#include "session/offers/send_record.hpp"

#include <algorithm>
#include <sstream>

#include "domain/error_code/error_code.hpp"
#include "obs/log/log.hpp"

namespace pn::offers {

namespace {

// The first `n` code points of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  // Bytes of the form 10xxxxxx continue a code point, so only lead bytes are counted and a
  // character is never split. With n = 1, the bytes C3 A9 61 stop at 61 and keep the first two.
  std::size_t at = 0, seen = 0;
  while (at < text.size()) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
    ++at;
  }
  return std::string(text.substr(0, at));
}

std::int64_t unix_s(const Clock& clock) {
  // A time before 1970 becomes 0; 1999 ms becomes 1 s.
  const auto ms = clock.unix_now_ms();
  return ms < 0 ? 0 : ms / 1000;
}

}  // namespace

std::string failure_text(const PnError& error) {
  const std::string display = error.display();
  std::string text(error_code::strip_embedded_code(display));
  if (error.kind() == ErrorKind::Io) {
    // Words holding a slash or backslash are skipped: "open /tmp/a failed" becomes "open failed".
    // Splitting on whitespace also turns line breaks into spaces, so the first-line cut below
    // matters only for other kinds of error.
    std::istringstream words(text);
    std::string word, kept;
    while (words >> word) {
      if (word.find_first_of("/\\") != std::string::npos) continue;
      if (!kept.empty()) kept += ' ';
      kept += word;
    }
    text = kept;
  }
  if (auto nl = text.find_first_of("\r\n"); nl != std::string::npos) text.resize(nl);
  return first_chars(text, 200);
}

TransferHistoryRecord build_send_record(const SendRecordInput& in, PeerNames& names, std::int64_t now_s) {
  TransferHistoryRecord rec;
  rec.id = in.id;
  rec.peer_device_id = in.peer_device_id.value_or("");
  rec.peer_account_id = in.peer_account_id;
  rec.direction = TransferDirection::Send;
  // On an error, files before the index count as whole, the one at the index by its bytes, capped
  // at its size, and later ones as 0. Sizes 10, 20, 30 with index 1 and 5 bytes give 10, 5, 0,
  // while `total_bytes` is still 60.
  for (std::size_t i = 0; i < in.files.size(); ++i) {
    const auto& [name, size] = in.files[i];
    std::uint64_t done = size;
    if (in.error) {
      if (i == in.in_progress_index) done = std::min(size, in.in_progress_bytes);
      else if (i > in.in_progress_index) done = 0;
    }
    rec.files.push_back(TransferHistoryFile{name, size, done, std::nullopt});
    rec.total_bytes += size;
  }
  // A declining side wins over everything: a decline is never "completed".
  if (in.declined_by) {
    rec.status = {TransferStatus::Kind::Declined, *in.declined_by};
  } else if (in.cancelled_by) {
    rec.status = {TransferStatus::Kind::Cancelled, *in.cancelled_by};
  } else if (in.error) {
    rec.status = {TransferStatus::Kind::Failed};
    rec.failure_reason = failure_text(*in.error);
    if (const auto code = in.error->code(); code != 0) rec.failure_code = code;
  } else {
    rec.status = {TransferStatus::Kind::Completed};
  }
  auto pick = [](std::optional<std::string> n) -> std::optional<std::string> {
    if (n && !n->empty()) return n;
    return std::nullopt;
  };
  // An empty name counts as none, so the search goes on: the caller's name, the friend's, this
  // account's own device, the unified row.
  std::optional<std::string> name = pick(in.peer_display_name);
  if (!name && in.peer_account_id) name = pick(names.friend_name(*in.peer_account_id));
  if (!name && in.peer_device_id && !in.peer_device_id->empty()) {
    name = pick(names.own_device_name(*in.peer_device_id));
    if (!name) name = pick(names.unified_name(*in.peer_device_id));
  }
  rec.peer_display_name = name;
  rec.started_at = in.started_at;
  rec.ended_at = now_s;
  rec.path_class = in.path_class;
  rec.message_text = in.message_text;
  return rec;
}

void record_send_history(const HistoryWriter& writer, const SendRecordInput& in, PeerNames& names, const Clock& clock) {
  auto rec = build_send_record(in, names, unix_s(clock));
  bool changed = false;
  auto written = writer.store->change_and_write(
      *writer.storage, writer.file,
      [&](std::vector<TransferHistoryRecord>& records) {
        // `rec` is moved out here, so the callback is good for a single run.
        transfer_history::upsert(records, std::move(rec));
        return true;
      },
      changed);
  if (!written) {
    log::warn(kHistoryTarget, {{"error", written.error().display()}}, "persist send history failed");
    return;
  }
  if (writer.changed) writer.changed();
}

bool on_transfer_seen(const HistoryWriter& writer, const std::string& transfer_id, const std::string& peer_device_id,
                      const Clock& clock) {
  if (transfer_id.size() > 64) {
    log::warn(kHistoryTarget, {{"len", std::to_string(transfer_id.size())}},
              "dropping transfer-seen: transfer_id exceeds length cap");
    return false;
  }
  // Set inside the callback and read after it, because the callback's boolean cannot tell the
  // three refusals apart.
  enum class Outcome { Missing, NotOurs, AlreadySeen, Stamped } outcome = Outcome::Missing;
  const std::int64_t now = unix_s(clock);
  bool changed = false;
  auto written = writer.store->change_and_write(
      *writer.storage, writer.file,
      [&](std::vector<TransferHistoryRecord>& records) {
        auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == transfer_id; });
        if (it == records.end()) return false;
        // An empty peer id is refused outright: build_send_record stores an empty `peer_device_id`
        // when none was known, and the two would otherwise match.
        if (it->direction != TransferDirection::Send || peer_device_id.empty() || it->peer_device_id != peer_device_id) {
          outcome = Outcome::NotOurs;
          return false;
        }
        if (it->seen_at) {
          outcome = Outcome::AlreadySeen;
          return false;
        }
        it->seen_at = now;
        outcome = Outcome::Stamped;
        return true;
      },
      changed);
  if (outcome == Outcome::NotOurs) log::warn(kHistoryTarget, "dropping transfer-seen: not a send to the authenticated peer");
  if (outcome != Outcome::Stamped) return false;
  if (!written) {
    log::warn(kHistoryTarget, {{"error", written.error().display()}}, "persist read receipt failed");
    // The record was found and stamped, so the answer stays true; only the `changed` notice is
    // left out.
    return true;
  }
  if (writer.changed) writer.changed();
  return true;
}

}  // namespace pn::offers
