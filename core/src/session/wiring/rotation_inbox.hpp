#pragma once
// The account's rotation inbox over the seed-epoch exchange's heal queue,
// built before the account services and the exchange both.

#include <memory>

#include "session/account/rotation_inbox.hpp"

namespace pn::seed_epoch {
class HealQueue;
}

namespace pn::account {

std::shared_ptr<RotationInbox> seed_epoch_inbox(std::shared_ptr<seed_epoch::HealQueue> heals);

}  // namespace pn::account
