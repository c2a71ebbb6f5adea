#pragma once
// The account services a removal and the profile walk reach a sibling
// through: the profile exchange and a rotation's delivery. The open takes
// them from its neighbours, else builds them over profile gossip and the
// seed-epoch exchange.

#include <memory>
#include <string>

#include "domain/pn_error.hpp"
#include "session/account/removal_host.hpp"

namespace pn::profile_gossip {
class ProfileGossip;
}
namespace pn::seed_epoch {
class SeedEpochService;
}

namespace pn {

// Each call blocks: never on a runtime thread. The rotation record's
// delivery to a kept sibling is the removal's `RotationDelivery`.
class AccountServices : public account::RotationDelivery {
 public:
  // Exchanges profiles with one device over a control wire, within its limit.
  virtual Status exchange_profile_with_peer(const std::string& device_id) = 0;
};

}  // namespace pn

namespace pn::account {

// The profile exchange and a rotation's delivery to a kept sibling.
std::shared_ptr<AccountServices> make_account_services(std::weak_ptr<profile_gossip::ProfileGossip> gossip,
                                                       std::weak_ptr<seed_epoch::SeedEpochService> seed_epoch);

}  // namespace pn::account
