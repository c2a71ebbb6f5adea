#include "events/pairing_listeners.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "events/error_debug.hpp"
#include "events/listener_slot.hpp"

namespace pn::desktop {

namespace {

// One write with its end, so a line another thread writes meanwhile (the
// test hook's answers share the stream when both are captured) cannot land
// inside it.
void diagnostic(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Json pairing_device(std::string pairing_id, std::string device_id) {
  Json j = Json::object();
  j["pairing_id"] = std::move(pairing_id);
  j["device_id"] = std::move(device_id);
  return j;
}

std::string_view disarm_text(QuickShareDisarmReason r) {
  switch (r) {
    case QuickShareDisarmReason::Cancelled: return "cancelled";
    case QuickShareDisarmReason::Expired: return "expired";
    case QuickShareDisarmReason::Consumed: return "consumed";
    case QuickShareDisarmReason::RadioLost: return "radio-lost";
  }
  return "cancelled";
}

std::string_view fail_text(QuickShareFailReason r) {
  switch (r) {
    case QuickShareFailReason::SasMismatch: return "sas-mismatch";
    case QuickShareFailReason::LockedOut: return "locked-out";
    case QuickShareFailReason::Declined: return "declined";
    case QuickShareFailReason::TimedOut: return "timed-out";
    case QuickShareFailReason::HandshakeFailed: return "handshake-failed";
    case QuickShareFailReason::LinkLost: return "link-lost";
    case QuickShareFailReason::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view end_text(QuickShareEndReason r) {
  switch (r) {
    case QuickShareEndReason::Idle: return "idle";
    case QuickShareEndReason::LocalEnd: return "local-end";
    case QuickShareEndReason::PeerEnd: return "peer-end";
  }
  return "idle";
}

}  // namespace

std::string_view pairing_state_text(PairingState state) {
  switch (state) {
    case PairingState::Paired: return "paired";
    case PairingState::Unpaired: return "unpaired";
    case PairingState::PairLost: return "pair-lost";
  }
  return "paired";
}

void PairingListener::on_sas_ready(std::string pairing_id, std::string device_id, std::vector<std::string> sas) {
  diagnostic(fmt::format("[pellun/ble] pairing SAS ready: pairing_id={} device_id={} ({} words)", pairing_id,
                         device_id, sas.size()));
  Json j = pairing_device(std::move(pairing_id), std::move(device_id));
  j["sas"] = events::text_array(std::move(sas));
  events::emit_event(*app_, "onPairingSasReady", j);
}

void PairingListener::on_verified(std::string pairing_id, std::string device_id) {
  diagnostic(fmt::format("[pellun/ble] pairing VERIFIED: pairing_id={} device_id={}", pairing_id, device_id));
  events::emit_event(*app_, "onPairingVerified", pairing_device(std::move(pairing_id), std::move(device_id)));
}

void PairingListener::on_failed(std::string pairing_id, PnError error) {
  diagnostic(fmt::format("[pellun/ble] pairing FAILED: pairing_id={} reason={}", pairing_id, pn_error_debug(error)));
  Json j = Json::object();
  j["pairing_id"] = std::move(pairing_id);
  j["reason"] = events::error_object(error);
  events::emit_event(*app_, "onPairingFailed", j);
}

void PairingListener::on_waiting(std::string pairing_id, std::string device_id) {
  diagnostic(fmt::format("[pellun/ble] pairing WAITING for peer confirm: pairing_id={} device_id={}", pairing_id,
                         device_id));
  events::emit_event(*app_, "onPairingWaiting", pairing_device(std::move(pairing_id), std::move(device_id)));
}

void PairingListener::on_state_changed(std::string device_id, PairingState state) {
  const std::string_view text = pairing_state_text(state);
  diagnostic(fmt::format("[pellun/ble] pairing STATE changed: device_id={} state={}", device_id, text));
  Json j = Json::object();
  j["device_id"] = std::move(device_id);
  j["state"] = std::string(text);
  events::emit_event(*app_, "onPairingStateChanged", j);
}

Json quick_share_code_json(QuickShareCode code) {
  Json j = Json::object();
  j["payload"] = std::move(code.payload);
  j["numericCode"] = std::move(code.numeric_code);
  j["expiresAtMs"] = code.expires_at_ms;
  return j;
}

void QuickShareListener::on_armed(QuickShareCode code) {
  events::emit_event(*app_, "onQuickShareArmed", quick_share_code_json(std::move(code)));
}

void QuickShareListener::on_disarmed(QuickShareDisarmReason reason) {
  Json j = Json::object();
  j["reason"] = std::string(disarm_text(reason));
  events::emit_event(*app_, "onQuickShareDisarmed", j);
}

void QuickShareListener::on_lane_down(bool ble) {
  Json j = Json::object();
  j["lane"] = ble ? "ble" : "lan";
  events::emit_event(*app_, "onQuickShareLaneDown", j);
}

void QuickShareListener::on_established(std::string peer_device_id) {
  Json j = Json::object();
  j["peer_device_id"] = std::move(peer_device_id);
  events::emit_event(*app_, "onQuickShareEstablished", j);
}

void QuickShareListener::on_sas_ready(std::string window_id, std::vector<std::string> sas) {
  Json j = Json::object();
  j["sas"] = events::text_array(std::move(sas));
  j["window_id"] = std::move(window_id);
  events::emit_event(*app_, "onQuickShareSasReady", j);
}

void QuickShareListener::on_failed(std::string window_id, QuickShareFailReason reason, PnError error) {
  Json j = Json::object();
  j["window_id"] = std::move(window_id);
  j["reason"] = std::string(fail_text(reason));
  j["error"] = events::error_object(error);
  events::emit_event(*app_, "onQuickShareFailed", j);
}

void QuickShareListener::on_done(std::string peer_device_id, std::uint32_t file_count) {
  Json j = Json::object();
  j["peer_device_id"] = std::move(peer_device_id);
  j["file_count"] = file_count;
  events::emit_event(*app_, "onQuickShareDone", j);
}

void QuickShareListener::on_session_ended(std::string peer_device_id, std::string peer_name,
                                          QuickShareEndReason reason) {
  Json j = Json::object();
  j["peer_device_id"] = std::move(peer_device_id);
  j["peer_name"] = std::move(peer_name);
  j["reason"] = std::string(end_text(reason));
  events::emit_event(*app_, "onQuickShareSessionEnded", j);
}

void NearbyVisibilityListener::on_visibility_changed(bool visible) {
  Json j = Json::object();
  j["visible"] = visible;
  events::emit_event(*app_, "onNearbyVisibilityChanged", j);
}

}  // namespace pn::desktop
