#include "events/incoming_listeners.hpp"

#include "events/file_meta.hpp"
#include "events/listener_slot.hpp"
#include "text/utf8.hpp"

namespace pn::desktop {

namespace {

Json offsets_json(CommittedOffsets offsets) {
  Json j = Json::object();
  for (auto& [file_id, offset] : offsets) j[file_id] = offset;
  return j;
}

Json nearby_row(IncomingNearbySession s) {
  Json j = Json::object();
  j["sessionId"] = std::move(s.session_id);
  j["sender_device_id"] = std::move(s.sender_device_id);
  j["sender_name"] = std::move(s.sender_name);
  j["sender_device_type"] = std::move(s.sender_device_type);
  j["sender_tls_cert_fp"] = std::move(s.sender_tls_cert_fp);
  j["state"] = std::string(transfer_session_state_text(s.state));
  j["friend_account_id"] = s.friend_account_id ? Json(std::move(*s.friend_account_id)) : Json(nullptr);
  j["friend_handle"] = s.friend_handle ? Json(std::move(*s.friend_handle)) : Json(nullptr);
  return j;
}

}  // namespace

std::string_view transfer_session_state_text(SendSessionState state) {
  switch (state) {
    case SendSessionState::Pending: return "Pending";
    case SendSessionState::Active: return "Active";
    case SendSessionState::Paused: return "Paused";
    case SendSessionState::Resuming: return "Resuming";
    case SendSessionState::Completed: return "Completed";
    case SendSessionState::Failed: return "Failed";
    case SendSessionState::Cancelled: return "Cancelled";
    case SendSessionState::PinFailed: return "PinFailed";
  }
  return "Pending";
}

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

void IncomingSessionListener::on_session_started(IncomingSessionInfo info, std::vector<pn::FileMeta> files,
                                                 CommittedOffsets committed_offsets) {
  recv_sessions_->lock()->insert(info.session_id);
  Json files_json = file_metas_json(std::move(files));
  Json session = Json::object();
  session["sessionId"] = std::move(info.session_id);
  session["senderDeviceId"] = std::move(info.sender_device_id);
  session["senderName"] = std::move(info.sender_name);
  session["state"] = "Active";
  Json j = Json::object();
  j["session"] = std::move(session);
  j["files"] = std::move(files_json);
  j["committed_offsets"] = offsets_json(std::move(committed_offsets));
  events::emit_event(*app_, "onIncomingSession", j);
}

void IncomingSessionListener::on_progress(TransferProgress progress) {
  events::emit_progress(*app_, "onIncomingProgress", std::move(progress));
}

void IncomingSessionListener::on_file_saved(std::string session_id, std::string file_id,
                                            std::filesystem::path saved_path) {
  Json j = Json::object();
  j["sessionId"] = std::move(session_id);
  j["fileId"] = std::move(file_id);
  j["savedPath"] = path_text(saved_path);
  events::emit_event(*app_, "onIncomingFileCompleted", j);
}

void IncomingSessionListener::on_transfer_blocked(std::string session_id, std::string reason, bool by_peer) {
  events::emit_transfer_blocked(*app_, std::move(session_id), std::move(reason), by_peer);
}

void IncomingSessionListener::on_transfer_resumed(std::string session_id, std::uint64_t offset) {
  events::emit_transfer_resumed(*app_, std::move(session_id), offset);
}

void IncomingSessionListener::on_guided_step(std::string session_id, GuidedStep step) {
  events::emit_guided_step(*app_, std::move(session_id), std::move(step));
}

void IncomingSessionListener::on_session_failed(std::string session_id, PnError error) {
  events::emit_session_failed(*app_, "onIncomingSessionFailed", std::move(session_id), error);
}

void IncomingSessionListener::on_transfer_cancelled(std::string session_id, bool by_peer) {
  events::emit_transfer_cancelled(*app_, std::move(session_id), by_peer);
}

void IncomingNearbyListener::on_incoming_session(IncomingNearbySession session, std::vector<pn::FileMeta> files,
                                                 CommittedOffsets committed_offsets) {
  recv_sessions_->lock()->insert(session.session_id);
  Json files_json = file_metas_json(std::move(files));
  Json j = Json::object();
  j["session"] = nearby_row(std::move(session));
  j["files"] = std::move(files_json);
  j["committed_offsets"] = offsets_json(std::move(committed_offsets));
  events::emit_event(*app_, "onIncomingNearbySession", j);
}

void IncomingNearbyListener::on_quick_share_incoming(IncomingNearbySession session, std::vector<pn::FileMeta> files) {
  recv_sessions_->lock()->insert(session.session_id);
  Json files_json = file_metas_json(std::move(files));
  Json j = Json::object();
  j["session"] = nearby_row(std::move(session));
  j["files"] = std::move(files_json);
  events::emit_event(*app_, "onQuickShareIncoming", j);
}

}  // namespace pn::desktop
