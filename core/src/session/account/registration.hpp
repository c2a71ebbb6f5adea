#pragma once
// The device's registration with the account server, as what follows an
// account change reaches it.

#include "domain/pn_error.hpp"
#include "services/account_link/server_base.hpp"

namespace pn::account {

class Registration {
 public:
  virtual ~Registration() = default;
  // Blocking on the server (never on a runtime thread): registers this
  // device, merges the verified roster's handles into the saved link, then
  // runs a sync pass.
  virtual Result<LinkStatus> register_with_server() = 0;
};

}  // namespace pn::account
