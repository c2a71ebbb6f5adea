#include "events/discovery_listeners.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "events/listener_slot.hpp"
#include "events/roster_device_row.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::desktop {

namespace {

void write_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool is_device_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

std::string socket_addr_text(const boost::asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

void BleDiscoveryListener::on_device_found(BleDeviceSighting sighting) {
  const bool first = seen_.lock()->insert(sighting.device_id).second;
  if (first)
    write_stderr(fmt::format("[pellun/ble] peer discovered (first sighting): device_id={} rssi={}\n",
                             sighting.device_id, sighting.rssi));
  Json j = Json::object();
  j["device_id"] = std::move(sighting.device_id);
  j["token"] = encoding::to_hex(sighting.token);
  j["rssi"] = sighting.rssi;
  events::emit_event(*app_, "onBleDeviceFound", j);
}

void NearbyDiscoveryListener::on_device_appeared(NearbyDevice device) {
  Json d = Json::object();
  d["device_id"] = std::move(device.device_id);
  d["display_name"] = std::move(device.display_name);
  d["device_type"] = std::move(device.device_type);
  d["advertised_tls_cert_fp"] = std::move(device.advertised_tls_cert_fp);
  d["control_addr"] = std::move(device.control_addr);
  Json j = Json::object();
  j["device"] = std::move(d);
  events::emit_event(*app_, "onNearbyDeviceAppeared", j);
}

void NearbyDiscoveryListener::on_device_lost(std::string device_id) {
  Json j = Json::object();
  j["device_id"] = std::move(device_id);
  events::emit_event(*app_, "onNearbyDeviceLost", j);
}

void NearbyDiscoveryListener::on_discovery_stopped(PnError error) {
  Json j = Json::object();
  j["reason"] = events::error_object(error);
  events::emit_event(*app_, "onNearbyDiscoveryStopped", j);
}

void DiscoveryListener::on_peer_appeared(AcceptedAdvert advert) {
  const std::string control = socket_addr_text(advert.control_addr.address(), advert.control_addr.port());
  {
    auto peers = peers_->lock();
    (*peers)[advert.device_id] = LanPeer{control, advert.cert_body};
  }
  auto core = core_.lock();
  if (!core || !core->identity_manager().has_identity()) return;
  if (!is_device_id(advert.device_id)) return;
  auto row = RosterDeviceRow::from_cert(advert.cert_body, false);
  if (!row) return;
  Json j = Json::object();
  j["deviceId"] = std::move(advert.device_id);
  j["controlAddr"] = control;
  j["cert"] = row->to_json();
  events::emit_event(*app_, "onPeerAppeared", j);
}

void DiscoveryListener::on_peer_lost(std::string device_id) {
  peers_->lock()->erase(device_id);
  Json j = Json::object();
  j["deviceId"] = std::move(device_id);
  events::emit_event(*app_, "onPeerLost", j);
}

void DiscoveryListener::on_discovery_stopped(PnError error) {
  Json j = Json::object();
  j["error"] = events::error_object(error);
  events::emit_event(*app_, "onDiscoveryStopped", j);
}

}  // namespace pn::desktop
