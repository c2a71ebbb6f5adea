#pragma once
// The accept context the receive drivers run with (the receiver started
// last's; none before the first start) and its refresh after an account
// change. It stands apart from the drivers so that what changes this
// device's account (the account change, the seed-epoch exchange) is built
// before them over it, and the drivers, which answer the exchange's
// announces, take that exchange when they are built.

#include <memory>
#include <set>
#include <string>

#include "domain/named_mutex.hpp"
#include "services/sessions/receiver/receiver_state.hpp"
#include "session/peers/peers.hpp"
#include "session/receive_drivers/accept_identity.hpp"

namespace pn {
class IdentityManager;
}

namespace pn::receive_drivers {

class AcceptSlot final : public AcceptIdentity {
 public:
  using ContextSlot = Mutex<std::shared_ptr<const sessions::AcceptContext>>;

  AcceptSlot(std::shared_ptr<IdentityManager> identity, std::shared_ptr<peers::Relations> relations)
      : identity_(std::move(identity)), relations_(std::move(relations)) {}

  const std::shared_ptr<ContextSlot>& context() const { return context_; }
  // The devices revoked now, as a receiver's accept context holds them.
  std::shared_ptr<Mutex<std::set<std::string>>> revoked_set();
  // Connections accepted from now on present this device's identity as it
  // now stands and admit siblings under its account key as it now is.
  void refresh_accept_identity() override;

 private:
  const std::shared_ptr<IdentityManager> identity_;
  const std::shared_ptr<peers::Relations> relations_;
  const std::shared_ptr<ContextSlot> context_ = std::make_shared<ContextSlot>("receive accept context lock");
};

}  // namespace pn::receive_drivers
