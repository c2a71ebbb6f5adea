#pragma once
// The roster refresh as the presence heartbeat asks for it when the server
// names another roster version.

#include "domain/pn_error.hpp"
#include "session/account_server/clients.hpp"

namespace pn::account {

class RosterRefresh {
 public:
  virtual ~RosterRefresh() = default;
  // The verified roster folded into the link, new revocations applied;
  // blocks on the server, never on a runtime thread.
  virtual Result<VerifiedRoster> refresh_server_roster() = 0;
};

}  // namespace pn::account
