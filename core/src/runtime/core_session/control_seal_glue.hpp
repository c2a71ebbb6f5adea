#pragma once
// The core session's side of the control seal service: the lane source over
// this device's identity and the pairing keys the pairing service installs,
// and the floor store over the data directory ("control_seal_floors.json").

#include <memory>
#include <optional>
#include <string_view>

#include "domain/named_mutex.hpp"
#include "identity/manager.hpp"
#include "ports/storage_backend.hpp"
#include "services/control/seal_floors.hpp"
#include "services/control/service.hpp"

namespace pn::core_session {

inline constexpr std::string_view kSealFloorsFile = "control_seal_floors.json";

class SealLanes final : public control::SealLaneSource {
 public:
  explicit SealLanes(std::shared_ptr<IdentityManager> identity) : identity_(std::move(identity)) {}

  // Until the pairing service installs its source, no peer has a pairing or
  // quick-share lane.
  void set_pairing_keys(std::shared_ptr<control::PairingKeySource> source);

  std::optional<control::PairingLaneKeys> pairing_record(std::string_view peer_id) override;
  std::optional<control::PairingLaneKeys> quick_share_record(std::string_view peer_id, Validity validity) override;
  std::optional<crypto::PublicKey32> own_ordering_value() override;

 private:
  std::shared_ptr<control::PairingKeySource> pairing_keys();

  std::shared_ptr<IdentityManager> identity_;
  Mutex<std::shared_ptr<control::PairingKeySource>> pairing_keys_{"seal pairing keys lock"};
};

// The floors in the data directory, written atomically through the storage.
std::shared_ptr<control::SealFloorStore> seal_floor_store(std::shared_ptr<StorageBackend> storage);

}  // namespace pn::core_session
