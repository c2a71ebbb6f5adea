#include "events/unified_device_listener.hpp"

#include "services/discovery/engine/unified_devices/device.hpp"

namespace pn::desktop {

namespace {

Json optional_text(std::optional<std::string>& t) { return t ? Json(std::move(*t)) : Json(nullptr); }

}  // namespace

Json UnifiedDeviceRow::to_json() && {
  UnifiedDevice& d = device;
  Json j = Json::object();
  j["key"] = std::move(d.key);
  j["device_id"] = optional_text(d.device_id);
  j["display_name"] = optional_text(d.display_name);
  j["device_type"] = optional_text(d.device_type);
  j["on_lan"] = d.on_lan;
  j["on_ble"] = d.on_ble;
  j["on_server"] = d.on_server;
  j["lan_control_addr"] = optional_text(d.lan_control_addr);
  j["lan_proven_at_ms"] = d.lan_proven_ms ? Json(*d.lan_proven_ms) : Json(nullptr);
  j["ble_addr"] = optional_text(d.ble_addr);
  j["ble_token"] = optional_text(d.ble_token);
  j["paired"] = d.paired;
  j["same_account"] = d.same_account;
  j["rssi"] = d.rssi ? Json(*d.rssi) : Json(nullptr);
  j["tier"] = std::string(tier_text(d.tier));
  j["link_state"] = std::string(link_state_text(d.link_state));
  j["failed_reason"] = optional_text(d.failed_reason);
  j["friend_account_id"] = optional_text(d.friend_account_id);
  return j;
}

namespace events {

void emit_device_event(AppHandle& app, std::string_view name, UnifiedDeviceRow row) {
  Json j = Json::object();
  j["device"] = std::move(row).to_json();
  emit_event(app, name, j);
}

}  // namespace events

void UnifiedDeviceListener::on_device_appeared(UnifiedDevice device) {
  events::emit_device_event(*app_, "onUnifiedDeviceAppeared", UnifiedDeviceRow::from_device(std::move(device)));
}

void UnifiedDeviceListener::on_device_updated(UnifiedDevice device) {
  events::emit_device_event(*app_, "onUnifiedDeviceUpdated", UnifiedDeviceRow::from_device(std::move(device)));
}

void UnifiedDeviceListener::on_device_lost(std::string key) {
  Json j = Json::object();
  j["key"] = std::move(key);
  events::emit_event(*app_, "onUnifiedDeviceLost", j);
}

}  // namespace pn::desktop
