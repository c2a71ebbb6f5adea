#include "events/peer_listeners.hpp"

#include "events/emitter.hpp"

namespace pn::desktop {

std::string_view ble_link_phase_text(BleLinkPhase phase) {
  switch (phase) {
    case BleLinkPhase::Down: return "down";
    case BleLinkPhase::Dialing: return "dialing";
    case BleLinkPhase::Up: return "up";
    case BleLinkPhase::UpAuth: return "up-auth";
    case BleLinkPhase::Abandoned: return "abandoned";
  }
  return "down";
}

void PeerPhaseListener::on_transfer_phase(std::string peer_device_id, sm::PeerPhase phase,
                                          std::uint64_t generation) {
  Json j = Json::object();
  j["peer_device_id"] = std::move(peer_device_id);
  j["phase"] = std::string(sm::peer_phase_text(phase));
  j["generation"] = generation;
  events::emit_event(*app_, "onPeerTransferPhase", j);
}

void PeerPhaseListener::on_link_state(std::string peer_device_id, BleLinkPhase phase, std::uint64_t generation) {
  Json j = Json::object();
  j["peer_device_id"] = std::move(peer_device_id);
  j["lane"] = "ble";
  j["phase"] = std::string(ble_link_phase_text(phase));
  j["generation"] = generation;
  events::emit_event(*app_, "onPeerLinkState", j);
}

void PeerWifiLinkListener::on_link_state(std::string /*link*/, PeerWifiLinkState state) {
  Json j = Json::object();
  switch (state.kind) {
    case PeerWifiLinkState::Kind::Forming:
      j["state"] = "forming";
      j["local_ip"] = nullptr;
      j["reason"] = nullptr;
      break;
    case PeerWifiLinkState::Kind::Up:
      j["state"] = "up";
      j["local_ip"] = std::move(state.local_ip);
      j["reason"] = nullptr;
      break;
    case PeerWifiLinkState::Kind::Down:
      j["state"] = "down";
      j["local_ip"] = nullptr;
      j["reason"] = std::move(state.reason);
      break;
  }
  events::emit_event(*app_, "onPeerWifiLinkState", j);
}

void PeerWifiLinkListener::on_capabilities_changed() { events::emit_event(*app_, "onPeerWifiCapabilitiesChanged"); }

void PeerWifiConsentListener::on_consent_request(std::string session_id, std::string peer_device_id) {
  Json j = Json::object();
  j["session_id"] = std::move(session_id);
  j["peer_device_id"] = std::move(peer_device_id);
  events::emit_event(*app_, "onPeerWifiConsentRequest", j);
}

}  // namespace pn::desktop
