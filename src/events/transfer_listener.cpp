#include "events/transfer_listener.hpp"

#include "events/listener_slot.hpp"

namespace pn::desktop {

namespace {

Json session_file(std::string session_id, std::string file_id) {
  Json j = Json::object();
  j["sessionId"] = std::move(session_id);
  j["fileId"] = std::move(file_id);
  return j;
}

}  // namespace

void TransferEventListener::on_progress(TransferProgress progress) {
  events::emit_progress(*app_, "onProgress", std::move(progress));
}

void TransferEventListener::on_path_dropped(std::string session_id, std::string file_id) {
  events::emit_event(*app_, "onPathDropped", session_file(std::move(session_id), std::move(file_id)));
}

void TransferEventListener::on_path_restored(std::string session_id, std::string file_id, std::uint64_t offset) {
  Json j = session_file(std::move(session_id), std::move(file_id));
  j["resumed_at_offset"] = offset;
  events::emit_event(*app_, "onPathRestored", j);
}

void TransferEventListener::on_bytes_sent(std::string session_id, std::string file_id, std::uint64_t bytes_sent) {
  Json j = session_file(std::move(session_id), std::move(file_id));
  j["bytes_sent"] = bytes_sent;
  events::emit_event(*app_, "onBytesSent", j);
}

void TransferEventListener::on_file_completed(std::string session_id, std::string file_id) {
  events::emit_event(*app_, "onFileCompleted", session_file(std::move(session_id), std::move(file_id)));
}

void TransferEventListener::on_session_failed(std::string session_id, PnError error) {
  events::emit_session_failed(*app_, "onSessionFailed", std::move(session_id), error);
}

void TransferEventListener::on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) {
  events::emit_transfer_blocked(*app_, std::move(session_id), std::move(reason), by_peer);
}

void TransferEventListener::on_transfer_resumed(std::string session_id, std::uint64_t offset) {
  events::emit_transfer_resumed(*app_, std::move(session_id), offset);
}

void TransferEventListener::on_guided_step(std::string session_id, GuidedStep step) {
  events::emit_guided_step(*app_, std::move(session_id), std::move(step));
}

void TransferEventListener::on_transfer_cancelled(std::string session_id, bool by_peer) {
  events::emit_transfer_cancelled(*app_, std::move(session_id), by_peer);
}

}  // namespace pn::desktop
