#pragma once
// The account's rotation inbox over the seed-epoch exchange, which the open
// builds after the account services; none is there until it is attached.

#include <memory>

#include "session/account/rotation_inbox.hpp"
#include "session/late_bound.hpp"

namespace pn::seed_epoch {
class SeedEpochService;
}

namespace pn::account {

std::shared_ptr<RotationInbox> seed_epoch_inbox(
    std::shared_ptr<session::LateBound<seed_epoch::SeedEpochService>> seed_epoch);

}  // namespace pn::account
