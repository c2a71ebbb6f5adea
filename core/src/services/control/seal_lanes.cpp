/*
 * Answers lane lookups from the pairing service's keys, where a null source means no record, and
 * reads this device's ordering value from the nearby identity on each call, giving none while that
 * identity is absent.
 */
#include "services/control/seal_lanes.hpp"

#include "identity/manager.hpp"

namespace pn::control {

std::optional<PairingLaneKeys> DeviceSealLanes::pairing_record(std::string_view peer_id) {
  return pairing_keys_ ? pairing_keys_->pairing_record(peer_id) : std::nullopt;
}

std::optional<PairingLaneKeys> DeviceSealLanes::quick_share_record(std::string_view peer_id, Validity validity) {
  return pairing_keys_ ? pairing_keys_->quick_share_record(peer_id, validity) : std::nullopt;
}

std::optional<crypto::PublicKey32> DeviceSealLanes::own_ordering_value() {
  auto nearby = identity_->keystore()->nearby_identity();
  if (!nearby) return std::nullopt;
  return nearby->device_pub;
}

}  // namespace pn::control
