#include "session/wiring/account_services.hpp"

#include "services/profile_gossip/gossip.hpp"
#include "session/seed_epoch/seed_epoch_service.hpp"

namespace pn::account {

namespace {

// The gossip service for the profile exchange, the seed-epoch service for
// a rotation's delivery; both held weakly.
class ServiceAccountServices final : public AccountServices {
 public:
  ServiceAccountServices(std::weak_ptr<profile_gossip::ProfileGossip> gossip,
                         std::weak_ptr<seed_epoch::SeedEpochService> seed_epoch)
      : gossip_(std::move(gossip)), seed_epoch_(std::move(seed_epoch)) {}
  Status exchange_profile_with_peer(const std::string& device_id) override {
    auto gossip = gossip_.lock();
    if (!gossip) return fail(PnError::cancelled());
    return gossip->gossip_with_peer(device_id);
  }
  // The records go from the rotation store, where the install has just put them.
  Status deliver_rotation_to_sibling(const std::string& device_id) override {
    auto seed_epoch = seed_epoch_.lock();
    if (!seed_epoch) return fail(PnError::cancelled());
    return seed_epoch->exchange(device_id);
  }

 private:
  const std::weak_ptr<profile_gossip::ProfileGossip> gossip_;
  const std::weak_ptr<seed_epoch::SeedEpochService> seed_epoch_;
};

}  // namespace

std::shared_ptr<AccountServices> make_account_services(std::weak_ptr<profile_gossip::ProfileGossip> gossip,
                                                       std::weak_ptr<seed_epoch::SeedEpochService> seed_epoch) {
  return std::make_shared<ServiceAccountServices>(std::move(gossip), std::move(seed_epoch));
}

}  // namespace pn::account
