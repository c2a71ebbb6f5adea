#pragma once
// The account move's context over the services it reaches: the identity
// and its rotation store, the account server (the revoked-link guard, the
// revocations, the escrow), the account services (the registration, the
// field exchange, the escrow's write, the roster), the signalling client
// and the heartbeat once registered, and the seed-epoch exchange that hands
// the rotation to a sibling, built before the moves' runner over the
// moves' book. The book asks where this device stands of the identity and
// the account server alone (`make_move_standing`), so it comes before the
// exchange.

#include <memory>

#include "session/account_move/context.hpp"

namespace pn {
class IdentityManager;
class Presence;
class SafeRuntime;
}  // namespace pn
namespace pn::account {
class AccountService;
}
namespace pn::account_server {
class AccountServerService;
}
namespace pn::seed_epoch {
class SeedEpochService;
}

namespace pn::account_move {

struct MoveSourcesParts {
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<IdentityManager> identity;
  std::shared_ptr<account_server::AccountServerService> server;
  std::shared_ptr<account::AccountService> account;
  std::shared_ptr<Presence> presence;
  std::weak_ptr<seed_epoch::SeedEpochService> seed_epoch;
};

struct MoveStandingParts {
  std::shared_ptr<IdentityManager> identity;
  std::shared_ptr<account_server::AccountServerService> server;
};

std::shared_ptr<MoveStanding> make_move_standing(MoveStandingParts parts);

std::shared_ptr<MoveContext> make_move_sources(MoveSourcesParts parts);

}  // namespace pn::account_move
