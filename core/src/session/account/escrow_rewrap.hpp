#pragma once
// The recovery escrow as an account rotation re-wraps it.

#include <memory>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"

namespace pn::account {

class EscrowRewrap {
 public:
  virtual ~EscrowRewrap() = default;
  // The escrow wrapped again under a new account seed, when a recovery
  // record is stored: at the next registration that succeeds, since the
  // server takes an account's escrow only from its registered devices.
  virtual Status rewrap_escrow(const crypto::SecretKey32& seed) = 0;
};

// The re-wrap of an installed rotation: nothing at the install itself; the
// account move writes the escrow once this device registered under the new
// key. Needs no account service, so the exchange that installs is built
// before them.
std::shared_ptr<EscrowRewrap> rewrap_by_account_move();

}  // namespace pn::account
