#include "platform/peer_wifi/capabilities.hpp"

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "platform/peer_wifi/registry.hpp"

namespace pn::platform::peer_wifi {

control::PeerWifiCapsAdv empty_capabilities() { return control::PeerWifiCapsAdv{}; }

std::optional<control::PeerWifiLaneAdv> lane_adv_from_state(const LaneState& lane) {
  const auto* d = std::get_if<LaneDisabled>(&lane);
  if (!d) return std::nullopt;
  return control::PeerWifiLaneAdv{
      "disabled", std::string(d->reason == LaneDisabledReason::RadioOff ? "radio-off" : "permission-missing"),
      std::string(lane_assist_text(d->enable))};
}

control::PeerWifiCapsAdv local_capabilities() {
  auto a = adapter();
  if (!a) return empty_capabilities();
  const PeerWifiCaps status = a->status();
  const PeerWifiLanes lanes = a->lanes();
  control::PeerWifiCapsAdv caps;
  caps.can_host_ap = status.can_host_ap;
  caps.can_join_ap = status.can_join_ap;
  caps.join_needs_prompt = status.join_needs_prompt;
  caps.host_keeps_sta = status.host_keeps_sta;
  caps.join_keeps_sta = status.join_keeps_sta;
  caps.awdl = status.awdl;
  caps.hosts_dhcp = status.hosts_dhcp;
  caps.can_join_static_addressing = status.can_join_static_addressing;
  caps.native_group = status.native_group;
  caps.host_ap_lane = lane_adv_from_state(lanes.host_ap);
  caps.join_ap_lane = lane_adv_from_state(lanes.join_ap);
  caps.awdl_lane = lane_adv_from_state(lanes.awdl);
  return caps;
}

control::PeerWifiCapsAdv advertised_capabilities(crypto::RandomSource& random) {
  control::PeerWifiCapsAdv caps = local_capabilities();
  if (!caps.awdl) return caps;
  auto token = crypto::random_array<16>(random);
  if (!token) {
    log::warn("pn::svc::peer_wifi", "no adoption token, so awdl is not electable: {}", token.error());
    return caps;
  }
  caps.awdl_token = encoding::to_hex(*token);
  return caps;
}

}  // namespace pn::platform::peer_wifi
