/*
 * Books an ended send: it builds one history record from the session's report, writes it to
 * storage and announces the change. Gaps in the report about who the peer is are filled from the
 * relations and the stored pairing keys. The record is upserted, so a session that is booked again
 * goes through the same list instead of being blindly appended. Quick share results and the Wi-Fi
 * group are settled here as well.
 */
#include "session/nearby_send/send_books.hpp"

#include <algorithm>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/quick_share/quick_share.hpp"

namespace pn::nearby_send {

void SendBooks::record_history(sessions::SendHistoryRecord r) {
  const SendDeps& deps = side_->deps;
  TransferHistoryRecord rec;
  rec.id = r.session_id;
  rec.peer_device_id = r.peer_device_id.value_or("");
  rec.peer_account_id = r.peer_account_id;
  // A friend's device (or one of this account's) names its account, so the
  // friend's screen lists what went to them.
  if ((!rec.peer_account_id || rec.peer_account_id->empty()) && !rec.peer_device_id.empty() && side_->relations)
    rec.peer_account_id = side_->relations->account_of_device(rec.peer_device_id);
  rec.peer_display_name = r.peer_display_name;
  // A stranger's send names it as its pairing (or quick share) does; the
  // page names the account's own devices from their roster itself.
  if ((!rec.peer_display_name || rec.peer_display_name->empty()) && !rec.peer_device_id.empty() && side_->keys) {
    // An unknown peer or an empty stored name leaves the field as the report gave it.
    if (auto known = side_->keys->nearby_record(rec.peer_device_id); known && !known->record.peer_name.empty())
      rec.peer_display_name = known->record.peer_name;
  }
  rec.direction = TransferDirection::Send;
  // Whatever earlier attempts of the session delivered, then this one's files.
  for (const auto& [name, size] : r.delivered) {
    // Counted as fully done, whatever becomes of this attempt.
    rec.files.push_back(TransferHistoryFile{name, size, size, std::nullopt});
    rec.total_bytes += size;
  }
  // Progress is worked out from one position, `file_index` plus `file_offset`. Take files of 100,
  // 50 and 70 bytes that failed at index 1, offset 20: they get 100, 20 and 0 bytes done, while
  // `total_bytes` grows by the full 220. A successful result marks every file as done, whatever
  // the position says.
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    const auto& [name, size] = r.files[i];
    std::uint64_t done = 0;
    if (r.result || i < r.file_index) done = size;
    // Capped at the file's size, so an offset of 80 in a 50-byte file counts as 50.
    if (!r.result && i == r.file_index) done = std::min(size, r.file_offset);
    rec.files.push_back(TransferHistoryFile{name, size, done, std::nullopt});
    rec.total_bytes += size;
  }
  // Success is tested before the outcome, so a send that has a result is Completed whatever
  // `outcome` says. This order also means error() is read in the last branch only when there is an
  // error.
  if (r.result) {
    rec.status = {TransferStatus::Kind::Completed};
  } else if (r.outcome == sessions::SendOutcome::EndedByPeer) {
    rec.status = {TransferStatus::Kind::Cancelled, EndedBy::Peer};
  } else if (r.outcome == sessions::SendOutcome::EndedHere) {
    rec.status = {TransferStatus::Kind::Cancelled, EndedBy::Local};
  } else {
    rec.status = {TransferStatus::Kind::Failed};
    rec.failure_reason = r.result.error().display();
    rec.failure_code = r.result.error().code();
  }
  rec.started_at = r.started_at_s;
  const std::int64_t now_ms = deps.clock->unix_now_ms();
  // Whole seconds, rounded down: 1999 ms becomes 1. A clock before the epoch gives 0.
  rec.ended_at = now_ms < 0 ? 0 : now_ms / 1000;
  // Without a lane the path class stays unset; mark 1 means the server path, and any other mark is
  // booked as LAN.
  if (r.lane_mark != sessions::kNoLane) rec.path_class = r.lane_mark == 1 ? PathClass::ServerP2p : PathClass::LanDirect;
  if (rec.status.kind == TransferStatus::Kind::Completed) rec.message_text = r.message_text;
  bool changed = false;
  // The callback moves `rec` away, so the record must be complete before this call and must not be
  // read after it. A failed write is only logged, and the change is announced only once the write
  // succeeded.
  auto written = deps.history->change_and_write(
      *deps.storage, deps.history_file,
      [&](std::vector<TransferHistoryRecord>& records) {
        transfer_history::upsert(records, std::move(rec));
        return true;
      },
      changed);
  if (!written)
    log::warn(log_targets::svc_nearby, {{"error", written.error().display()}}, "persist send history failed");
  else
    side_->seams->history_changed();
}

void SendBooks::quick_share_result(const std::string& peer, bool succeeded, std::size_t files) {
  if (succeeded) side_->deps.quick_share->on_transfer_completed(peer, static_cast<std::uint32_t>(files));
}

void SendBooks::keep_wifi_group(const std::optional<std::string>&, std::shared_ptr<sessions::BridgeHold> group) {
  // Nothing is kept: the first argument is ignored and a group, if there is one, is released at
  // once.
  if (group) group->release();
}

}  // namespace pn::nearby_send
