#pragma once
// The desktop's peer phase, peer Wi-Fi link and peer Wi-Fi consent
// listeners: each call one event, nothing kept.

#include <memory>
#include <string>

#include "events/app_handle.hpp"
#include "ports/peer_phase_listener.hpp"
#include "ports/peer_wifi_consent_listener.hpp"
#include "ports/peer_wifi_link_listener.hpp"

namespace pn::desktop {

std::string_view ble_link_phase_text(BleLinkPhase phase);

class PeerPhaseListener final : public pn::PeerPhaseListener {
 public:
  explicit PeerPhaseListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_transfer_phase(std::string peer_device_id, sm::PeerPhase phase, std::uint64_t generation) override;
  void on_link_state(std::string peer_device_id, BleLinkPhase phase, std::uint64_t generation) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

class PeerWifiLinkListener final : public pn::PeerWifiLinkListener {
 public:
  explicit PeerWifiLinkListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_link_state(std::string link, PeerWifiLinkState state) override;
  void on_capabilities_changed() override;

 private:
  std::shared_ptr<AppHandle> app_;
};

class PeerWifiConsentListener final : public pn::PeerWifiConsentListener {
 public:
  explicit PeerWifiConsentListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_consent_request(std::string session_id, std::string peer_device_id) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace pn::desktop
