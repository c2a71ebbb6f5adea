#pragma once
// The account services a removal and the profile walk reach a sibling
// through: the profile exchange and a rotation's delivery. The open takes
// them from its neighbours, else builds them over profile gossip and the
// seed-epoch exchange.

#include <memory>
#include <string>

#include "domain/pn_error.hpp"

namespace pn::profile_gossip {
class ProfileGossip;
}
namespace pn::seed_epoch {
class SeedEpochService;
}

namespace pn::account {

// Hands the rotation records this device holds to a kept sibling over a
// control wire of its own; blocks: never on a runtime thread.
class RotationDelivery {
 public:
  virtual ~RotationDelivery() = default;
  virtual Status deliver_rotation_to_sibling(const std::string& device_id) = 0;
};

}  // namespace pn::account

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
