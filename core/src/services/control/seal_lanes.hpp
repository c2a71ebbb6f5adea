#pragma once
// The control seal's lane source over this device's identity and the
// pairing keys the pairing service installs.

#include <memory>
#include <optional>
#include <string_view>

#include "domain/named_mutex.hpp"
#include "services/control/service.hpp"

namespace pn {
class IdentityManager;
}

namespace pn::control {

class DeviceSealLanes final : public SealLaneSource {
 public:
  explicit DeviceSealLanes(std::shared_ptr<IdentityManager> identity) : identity_(std::move(identity)) {}
  // Until the pairing service installs its source, no peer has a pairing or
  // quick-share lane.
  void set_pairing_keys(std::shared_ptr<PairingKeySource> source);
  std::optional<PairingLaneKeys> pairing_record(std::string_view peer_id) override;
  std::optional<PairingLaneKeys> quick_share_record(std::string_view peer_id, Validity validity) override;
  std::optional<crypto::PublicKey32> own_ordering_value() override;

 private:
  std::shared_ptr<PairingKeySource> pairing_keys();

  const std::shared_ptr<IdentityManager> identity_;
  Mutex<std::shared_ptr<PairingKeySource>> pairing_keys_{"seal pairing keys lock"};
};

}  // namespace pn::control
