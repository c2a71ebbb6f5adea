#include "events/listener_slot.hpp"

#include "commands/error.hpp"

namespace pn::desktop::events {

Json error_object(const PnError& error) {
  DesktopError d = DesktopError::event_form(error);
  Json j = Json::object();
  j["code"] = std::string(kind_name(d.code));
  j["message"] = std::move(d.message);
  j["errorCode"] = d.error_code ? Json(std::move(*d.error_code)) : Json(nullptr);
  return j;
}

Json text_array(std::vector<std::string> texts) {
  Json a = Json::array();
  for (auto& t : texts) a.push_back(std::move(t));
  return a;
}

std::string_view lane_text(Lane lane) { return sm::GuidedStepSpec::role_text(lane); }

std::string_view guided_action_text(GuidedAction action) {
  switch (action) {
    case GuidedAction::Enable: return "enable";
    case GuidedAction::Host: return "host";
    case GuidedAction::Join: return "join";
    case GuidedAction::SwitchTo: return "switch-to";
    case GuidedAction::Retry: return "retry";
    case GuidedAction::Decline: return "decline";
    case GuidedAction::ConsentInternet: return "consent-internet";
    case GuidedAction::Confirm: return "confirm";
  }
  return "enable";
}

std::string_view guided_mechanism_text(GuidedMechanism mechanism) {
  switch (mechanism) {
    case GuidedMechanism::Auto: return "auto";
    case GuidedMechanism::SystemPrompt: return "system-prompt";
    case GuidedMechanism::DeepLink: return "deep-link";
    case GuidedMechanism::Unassisted: return "unassisted";
  }
  return "auto";
}

namespace {

Json optional_text(std::optional<std::string> t) { return t ? Json(std::move(*t)) : Json(nullptr); }

}  // namespace

void emit_progress(AppHandle& app, std::string_view name, TransferProgress p) {
  Json j = Json::object();
  j["sessionId"] = std::move(p.session_id);
  j["fileId"] = std::move(p.file_id);
  j["committed_offset"] = p.committed_offset;
  j["total_size"] = p.total_size;
  j["bytesPerSec"] = p.bytes_per_sec;
  emit_event(app, name, j);
}

void emit_session_failed(AppHandle& app, std::string_view name, std::string session_id, const PnError& error) {
  Json j = Json::object();
  j["sessionId"] = std::move(session_id);
  j["error"] = error_object(error);
  emit_event(app, name, j);
}

void emit_transfer_blocked(AppHandle& app, std::string session_id, std::string reason, bool by_peer) {
  Json j = Json::object();
  j["sessionId"] = std::move(session_id);
  j["reason"] = std::move(reason);
  j["side"] = by_peer ? "peer" : "this-device";
  emit_event(app, "onTransferBlocked", j);
}

void emit_transfer_resumed(AppHandle& app, std::string session_id, std::uint64_t offset) {
  Json j = Json::object();
  j["sessionId"] = std::move(session_id);
  j["offset"] = offset;
  emit_event(app, "onTransferResumed", j);
}

void emit_guided_step(AppHandle& app, std::string session_id, GuidedStep step) {
  Json j = Json::object();
  j["sessionId"] = std::move(session_id);
  j["lane"] = std::string(lane_text(step.lane));
  j["action"] = std::string(guided_action_text(step.action));
  j["mechanism"] = std::string(guided_mechanism_text(step.mechanism));
  j["grant"] = optional_text(std::move(step.grant));
  j["reason"] = optional_text(std::move(step.reason));
  j["peerName"] = optional_text(std::move(step.peer_name));
  Json answer = nullptr, answered_path = nullptr;
  if (step.peer_answer) {
    switch (step.peer_answer->kind) {
      case PeerAnswer::Kind::AcceptedOn:
        answer = "accepted-on";
        answered_path = std::string(lane_text(step.peer_answer->lane));
        break;
      case PeerAnswer::Kind::DeclinedPath: answer = "declined-path"; break;
      case PeerAnswer::Kind::DeclinedTransfer: answer = "declined-transfer"; break;
    }
  }
  j["peerAnswer"] = std::move(answer);
  j["peerAnsweredPath"] = std::move(answered_path);
  Json alternatives = Json::array();
  for (Lane l : step.alternatives) alternatives.push_back(std::string(lane_text(l)));
  j["alternatives"] = std::move(alternatives);
  emit_event(app, "onGuidedStep", j);
}

void emit_transfer_cancelled(AppHandle& app, std::string session_id, bool by_peer) {
  Json j = Json::object();
  j["sessionId"] = std::move(session_id);
  j["by"] = by_peer ? "peer" : "local";
  emit_event(app, "onTransferCancelled", j);
}

}  // namespace pn::desktop::events
