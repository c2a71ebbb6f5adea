#include "services/control/seal_lanes.hpp"

#include "identity/manager.hpp"

namespace pn::control {

void DeviceSealLanes::set_pairing_keys(std::shared_ptr<PairingKeySource> source) {
  *pairing_keys_.lock() = std::move(source);
}

std::shared_ptr<PairingKeySource> DeviceSealLanes::pairing_keys() { return *pairing_keys_.lock(); }

std::optional<PairingLaneKeys> DeviceSealLanes::pairing_record(std::string_view peer_id) {
  auto source = pairing_keys();
  return source ? source->pairing_record(peer_id) : std::nullopt;
}

std::optional<PairingLaneKeys> DeviceSealLanes::quick_share_record(std::string_view peer_id, Validity validity) {
  auto source = pairing_keys();
  return source ? source->quick_share_record(peer_id, validity) : std::nullopt;
}

std::optional<crypto::PublicKey32> DeviceSealLanes::own_ordering_value() {
  auto nearby = identity_->keystore()->nearby_identity();
  if (!nearby) return std::nullopt;
  return nearby->device_pub;
}

}  // namespace pn::control
