#pragma once
// The nearby pairing service's context over the parts it asks: this
// device's identity, nearby visibility and the advertised address, the
// pair-state outbox and the unified list a new pairing updates, the peers
// service for who a device is, and the session's tracked tasks. Each part
// that outlives a call is held weakly, so a call once the session is gone
// does nothing.

#include <memory>

#include "session/pairing/context.hpp"
#include "session/peers/peers.hpp"

namespace pn {
class Clock;
class IdentityManager;
class PairingService;
class SafeRuntime;
}  // namespace pn
namespace pn::nearby {
class NearbyVisibility;
}
namespace pn::nearby_lan {
class NearbyLanService;
}
namespace pn::pair_state {
class PairStateEngine;
}
namespace pn::unified {
class UnifiedHub;
}
namespace pn::session {
class TrackedTasks;
}

namespace pn::nearby_pairing {

struct PairingSourcesParts {
  std::shared_ptr<IdentityManager> identity;
  std::weak_ptr<nearby_lan::NearbyLanService> nearby;
  std::shared_ptr<nearby::NearbyVisibility> visibility;
  std::weak_ptr<pair_state::PairStateEngine> pair_state;
  std::weak_ptr<PairingService> pairing;
  std::shared_ptr<peers::Relations> relations;
  std::shared_ptr<peers::Keys> keys;
  std::weak_ptr<unified::UnifiedHub> hub;
  std::shared_ptr<Clock> clock;
  std::weak_ptr<session::TrackedTasks> tasks;
  std::weak_ptr<SafeRuntime> runtime;
};

// Folds every unified row of a freshly paired device into one.
void merge_paired_rows(unified::UnifiedHub& hub, PairingService& pairing, peers::Relations& relations,
                       const std::string& device_id);

class PairingSources final : public NearbyPairingContext {
 public:
  explicit PairingSources(PairingSourcesParts parts) : p_(std::move(parts)) {}

  std::optional<pairing::LocalIdentity> local_identity() override;
  std::optional<boost::asio::ip::tcp::endpoint> advertised_lan_addr() override;
  void merge_paired_device(const std::string& peer_id) override;
  bool discoverable() override;
  bool related_to(const std::string& device_id) override;
  Result<std::string> ble_address_for_alias(const std::string& device_id) override;
  void spawn(boost::asio::awaitable<void> task) override;
  std::optional<boost::asio::any_io_executor> executor() override;

 private:
  const PairingSourcesParts p_;
};

}  // namespace pn::nearby_pairing
