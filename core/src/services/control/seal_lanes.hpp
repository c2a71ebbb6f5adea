#pragma once
// The control seal's lane source over this device's identity and the
// pairing service's keys (services/pairing/lane_keys), both taken when it is built.

#include <memory>
#include <optional>
#include <string_view>

#include "services/control/service.hpp"

namespace pn {
class IdentityManager;
}

namespace pn::control {

class DeviceSealLanes final : public SealLaneSource {
 public:
  DeviceSealLanes(std::shared_ptr<IdentityManager> identity, std::shared_ptr<PairingKeySource> pairing_keys)
      : identity_(std::move(identity)), pairing_keys_(std::move(pairing_keys)) {}
  std::optional<PairingLaneKeys> pairing_record(std::string_view peer_id) override;
  std::optional<PairingLaneKeys> quick_share_record(std::string_view peer_id, Validity validity) override;
  std::optional<crypto::PublicKey32> own_ordering_value() override;

 private:
  const std::shared_ptr<IdentityManager> identity_;
  const std::shared_ptr<PairingKeySource> pairing_keys_;
};

}  // namespace pn::control
