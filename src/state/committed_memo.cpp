/*
 * Sits in front of another listener: progress is noted in a map and then passed on, and the other
 * events are passed on untouched. The map has its own lock, so the last point can be asked for
 * while events arrive. With no inner listener, progress is still remembered and the rest is
 * dropped.
 */
#include "state/committed_memo.hpp"

namespace pn::desktop {

// Returns a copy made under the lock, or nothing if that file has reported no progress yet.
std::optional<sessions::CommittedOffsets> CommittedMemoListener::last(const std::string& file_id) {
  auto seen = seen_.lock();
  auto it = seen->find(file_id);
  if (it == seen->end()) return std::nullopt;
  return it->second;
}

void CommittedMemoListener::on_progress(TransferProgress p) {
  (*seen_.lock())[p.file_id] = sessions::CommittedOffsets{p.committed_offset, p.committed_sealed, p.committed_blocks};
  // The lock was a temporary of the statement above and is already released, so the inner listener
  // may call last() without deadlock. The move must stay after that statement, which still reads
  // the file id and offsets.
  if (inner_) inner_->on_progress(std::move(p));
}

void CommittedMemoListener::on_path_dropped(std::string s, std::string f) {
  if (inner_) inner_->on_path_dropped(std::move(s), std::move(f));
}
void CommittedMemoListener::on_note(std::string note) {
  if (inner_) inner_->on_note(std::move(note));
}
void CommittedMemoListener::on_path_restored(std::string s, std::string f, std::uint64_t at) {
  if (inner_) inner_->on_path_restored(std::move(s), std::move(f), at);
}
void CommittedMemoListener::on_bytes_sent(std::string s, std::string f, std::uint64_t n) {
  if (inner_) inner_->on_bytes_sent(std::move(s), std::move(f), n);
}
void CommittedMemoListener::on_file_completed(std::string s, std::string f) {
  if (inner_) inner_->on_file_completed(std::move(s), std::move(f));
}
void CommittedMemoListener::on_session_failed(std::string s, PnError e) {
  if (inner_) inner_->on_session_failed(std::move(s), std::move(e));
}
void CommittedMemoListener::on_transfer_blocked(std::string s, std::string reason, bool by_peer) {
  if (inner_) inner_->on_transfer_blocked(std::move(s), std::move(reason), by_peer);
}
void CommittedMemoListener::on_transfer_resumed(std::string s, std::uint64_t offset) {
  if (inner_) inner_->on_transfer_resumed(std::move(s), offset);
}
void CommittedMemoListener::on_guided_step(std::string s, GuidedStep step) {
  if (inner_) inner_->on_guided_step(std::move(s), std::move(step));
}
void CommittedMemoListener::on_note_pair(std::string a, std::string b) {
  if (inner_) inner_->on_note_pair(std::move(a), std::move(b));
}
void CommittedMemoListener::on_transfer_cancelled(std::string s, bool by_peer) {
  if (inner_) inner_->on_transfer_cancelled(std::move(s), by_peer);
}

}  // namespace pn::desktop
