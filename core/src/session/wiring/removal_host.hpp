#pragma once
// The device removal's host over the services it reaches: the running
// receivers' rotation notices, the roster's listeners, the rotation's claim
// on the account server (and the following of another remover's), the
// account move that does what the rotation leaves, the account-change
// follow-up. Every service is held weakly.

#include <memory>
#include <string>

#include "domain/pn_error.hpp"
#include "session/account_move/device_removal.hpp"

namespace pn {
class Clock;
}
namespace pn::receive_drivers {
class ReceiveDrivers;
}
namespace pn::roster_service {
class RosterChanges;
}
namespace pn::account_change {
class AccountChanges;
}
namespace pn::account_move {
class MoveRecorder;
}
namespace pn::account_server {
class AccountServerService;
}
namespace pn::seed_epoch {
class SeedEpochService;
}

namespace pn::account {

class AccountService;

struct RemovalParts {
  std::shared_ptr<Clock> clock;
  std::weak_ptr<receive_drivers::ReceiveDrivers> receive;
  std::weak_ptr<roster_service::RosterChanges> roster;
  // The field board the claims are made on; none: no claim (no server).
  std::weak_ptr<AccountService> account;
  std::weak_ptr<account_server::AccountServerService> server;
  std::weak_ptr<account_move::MoveRecorder> moves;
  // Another remover's committed rotation is installed through it.
  std::weak_ptr<seed_epoch::SeedEpochService> seed_epoch;
  std::weak_ptr<account_change::AccountChanges> changes;
};

std::shared_ptr<device_removal::RemovalHost> make_removal_host(RemovalParts parts);

}  // namespace pn::account
